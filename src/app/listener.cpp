#include "app/listener.hpp"

#include "platform/desktop.hpp"

namespace quenvar {

std::unique_ptr<boost::asio::ip::tcp::acceptor> listenLoopback(boost::asio::io_context& io,
                                                               uint16_t port) {
  using boost::asio::ip::tcp;
  auto acceptor = std::make_unique<tcp::acceptor>(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return nullptr;
  // A child program, which may outlive this process, must not keep the address taken.
  keepFromChildren(static_cast<int64_t>(acceptor->native_handle()));
  // Lets a restart bind while old connections linger in TIME_WAIT; a live listener still wins.
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return nullptr;
  acceptor->listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return acceptor;
}

}  // namespace quenvar
