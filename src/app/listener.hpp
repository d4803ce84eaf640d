#pragma once
// The loopback listening socket that decides which process serves the local address.

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/local_port.hpp"

namespace quenvar {

inline constexpr const char* kPageAddress = "http://127.0.0.1:6874/";

// A socket listening on 127.0.0.1:`port`, or null when the address is taken.
std::unique_ptr<boost::asio::ip::tcp::acceptor> listenLoopback(boost::asio::io_context& io,
                                                               uint16_t port);

}  // namespace quenvar
