#include "network/socks4.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdio>

#include "platform/tcp.hpp"

namespace quenvar {

namespace {

bool parsePort(std::string_view text, int& port) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// Splits "host:port" or "[v6]:port".
bool splitAddress(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return false;
    }
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return host.find(':') == std::string::npos;
}

}  // namespace

Error socks4Request(std::string_view host, int port, std::string_view user, std::string& out) {
  if (port < 1 || port > 65535) return Error::failure("socks4: bad port");
  std::array<unsigned char, 4> v4 = {0, 0, 0, 1};  // SOCKS4a: the proxy resolves the name
  bool named = true;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec && ip.is_v4()) {
    v4 = ip.to_v4().to_bytes();
    named = false;
  } else if (!ec) {
    if (!ip.to_v6().is_v4_mapped()) {
      return Error::failure("socks4: IPv6 destinations are not supported");
    }
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_bytes();
    named = false;
  }
  out.clear();
  out += '\x04';
  out += '\x01';
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  out.append(reinterpret_cast<const char*>(v4.data()), v4.size());
  out.append(user);
  out += '\0';
  if (named) {
    out.append(host);
    out += '\0';
  }
  return Error();
}

Error socks4ReplyErr(unsigned char version, unsigned char status) {
  if (version != 0) {
    char text[48];
    std::snprintf(text, sizeof text, "socks4: unexpected reply version 0x%02x", version);
    return Error::failure(text);
  }
  switch (status) {
    case 90:
      return Error();
    case 91:
      return Error::failure("socks4: request rejected or failed");
    case 92:
    case 93:
      return Error::failure("socks4: identd check failed (check the username)");
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "socks4: unexpected reply 0x%02x", status);
      return Error::failure(text);
    }
  }
}

Error socks4Dial(const CancelToken& ctx, const ProxySpec& spec, std::string_view address,
                 int64_t& socket) {
  std::string host, portText;
  if (!splitAddress(address, host, portText)) {
    return Error::failure("address " + std::string(address) + ": missing port in address");
  }
  int port = 0;
  if (!parsePort(portText, port)) return Error::failure("socks4: bad port");
  std::string request;
  if (Error err = socks4Request(host, port, spec.User, request)) return err;

  int64_t conn = -1;
  if (Error err = tcpDial(ctx, spec.Host, spec.Port, kSocks4ConnectTimeout, conn)) return err;
  const auto deadline = std::chrono::steady_clock::now() + kSocks4HandshakeTimeout;
  Error err = tcpSendAll(ctx, conn, request, deadline);
  char reply[8];
  if (!err) {
    err = tcpReadFull(ctx, conn, reply, sizeof reply, deadline);
    if (err && !err.isCancellation()) err = Error::failure("socks4: " + err.message());
  }
  if (!err) {
    err =
        socks4ReplyErr(static_cast<unsigned char>(reply[0]), static_cast<unsigned char>(reply[1]));
  }
  if (err) {
    tcpClose(conn);
    return err;
  }
  socket = conn;
  return Error();
}

}  // namespace quenvar
