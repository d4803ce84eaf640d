#pragma once
// The SOCKS4 and SOCKS4a dialer: a TCP connection through a SOCKS4 proxy, whose byte stream then
// belongs to the destination. Names are passed to the proxy (SOCKS4a) and never resolved here.
// Keeps no state; safe from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "config/proxy_spec.hpp"

namespace quenvar {

inline constexpr auto kSocks4ConnectTimeout = std::chrono::seconds(15);
inline constexpr auto kSocks4HandshakeTimeout = std::chrono::seconds(15);

// The CONNECT request for `host` (no brackets) and `port` with the user ID `user`: SOCKS4 for an
// IPv4 address (also IPv4-mapped IPv6), SOCKS4a for a name; an error for other IP addresses.
Error socks4Request(std::string_view host, int port, std::string_view user, std::string& out);

// The error for a reply's version byte and status; none for version 0 with status 90 (granted).
Error socks4ReplyErr(unsigned char version, unsigned char status);

// Opens a connection to `address` ("host:port", an IPv6 host in brackets) through the SOCKS4
// proxy `spec`: connect (15 s), send the request, read the 8-byte reply (15 s together). On
// success `socket` is the connected, non-blocking socket, owned by the caller; every failure
// closes what was opened. Cancelling `ctx` ends any wait at once.
Error socks4Dial(const CancelToken& ctx, const ProxySpec& spec, std::string_view address,
                 int64_t& socket);

}  // namespace quenvar
