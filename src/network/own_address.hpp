#pragma once
// The program's own listening address is never fetched from: its page carries the API token,
// so a link (or a redirect) to it would save that token into the Downloads folder.

#include <string_view>

#include "base/error.hpp"

namespace quenvar {

// True when a connection to `host` at `port` reaches the program's own listener: the program's
// port on a loopback or unspecified IP address (IPv4, IPv6 or IPv4-mapped IPv6) or on a name
// that is always local ("localhost" and the names under it). `host` is an IP address or a name
// as the URL parser normalises it (numeric IPv4 forms written out), without IPv6 brackets.
bool isOwnAddress(std::string_view host, int port);

// The fatal error for a request to `host` at `port`.
Error ownAddressErr(std::string_view host, int port);

}  // namespace quenvar
