#pragma once
// The current user's system proxy setting, as the desktop keeps it. Every source (the Windows
// registry, a Linux desktop, the conventional environment variables) is rendered into the same
// texts the Windows setting holds, so one parser in the network module decides what they mean.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar {

struct SystemProxySetting {
  bool enabled = false;       // a fixed proxy is switched on
  std::string server;         // "host:port", or per protocol "http=h:p;https=h:p;socks=h:p"
  std::string bypass;         // exceptions separated by ";" ("<local>" included)
  std::string autoConfigURL;  // shown, never fetched
  std::string source;         // where it was found, e.g. "registry", "gnome", "environment"
  // Values left out because they cannot be read: what each is ("http_proxy", "gnome http
  // proxy") and its text, which may hold a password.
  std::vector<std::pair<std::string, std::string>> unreadable;
};

// Reads the setting afresh (no cache). Child programs run with separate arguments and a time
// limit; a source that cannot be read counts as no setting.
SystemProxySetting readSystemProxySetting();

// The values of `reg query` output: name -> printed data, for REG_SZ and REG_DWORD lines whose
// name is letters, digits and underscores; trailing blanks and carriage returns removed; a later
// line of the same name replaces an earlier one. Portable: no system call.
std::map<std::string, std::string> parseRegQuery(std::string_view text);

// The setting held by the Internet Settings values of `reg query` output ("ProxyEnable" exactly
// "0x1", "ProxyServer", "ProxyOverride", "AutoConfigURL").
SystemProxySetting settingFromRegQuery(std::string_view text);

}  // namespace quenvar
