#include "network/own_address.hpp"

#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/local_port.hpp"
#include "base/strings.hpp"

namespace quenvar {

namespace {

bool localIP(std::string_view host) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  ip::address addr = ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr.is_loopback() || addr.is_unspecified();
}

bool localName(std::string_view host) {
  std::string name = toLowerASCII(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name == "localhost" || endsWith(name, ".localhost");
}

}  // namespace

bool isOwnAddress(std::string_view host, int port) {
  return port == kPort && (localIP(host) || localName(host));
}

Error ownAddressErr(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string where = v6 ? "[" + std::string(host) + "]" : std::string(host);
  return Error::fatal("refusing to fetch from quenvar's own address " + where + ":" +
                      std::to_string(port));
}

}  // namespace quenvar
