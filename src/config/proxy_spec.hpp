#pragma once
// ProxySpec is one proxy endpoint; these are the pure rules that turn settings and address
// texts into one, and describe it.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace quenvar {

struct ProxySpec {
  std::string Type;  // "http", "https", "socks5" or "socks4"
  std::string Host;  // without brackets for IPv6
  int Port = 0;
  std::string User;
  std::string Pass;
  std::string Bypass;

  // "host:port", with an IPv6 host in brackets.
  std::string addr() const;
};

// The canonical type name for a user's spelling; anything unknown is "http".
std::string normProxyType(std::string_view text);
// Parses "[scheme://]host:port[/]"; none when the address is unusable.
std::optional<ProxySpec> hostPortSpec(std::string_view defaultType, std::string_view text);
// Parses a proxy URL as proxy variables write it, "[scheme://][user[:password]@]host:port[/path]":
// hostPortSpec with user and password percent-decoded, a path, query or fragment ignored; none
// when the address is unusable or an escape is malformed or encodes NUL.
std::optional<ProxySpec> proxyURLSpec(std::string_view defaultType, std::string_view text);
// The manual proxy of the settings, or none when the mode is not manual or host or port is
// unusable.
std::optional<ProxySpec> manualProxy(const Config& cfg);
// Identity of a proxy choice: equal keys are the same choice. Holds the password: memory only.
std::string specKey(const std::optional<ProxySpec>& spec);
// "TYPE addr", with " (system)" for the system mode; "" for none.
std::string describeProxy(const std::optional<ProxySpec>& spec, std::string_view mode);

}  // namespace quenvar
