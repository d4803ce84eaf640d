#pragma once
// The system proxy as a ProxySpec: the platform's setting (see platform/system_proxy.hpp),
// rendered as the Windows proxy-server and exception texts, decided by one parser.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/proxy_spec.hpp"

namespace quenvar {

struct SystemProxy {
  std::optional<ProxySpec> spec;  // none: direct connections
  std::string pac;                // the auto-configuration address, shown, never fetched
  std::string source;             // where the setting was found ("gnome", "environment"...)
};

// Told of each address in a proxy-server text that cannot be read: its protocol ("http",
// "https", "socks", "*" for an entry without one, "" for the single form) and its text, which
// may hold a password.
using UnreadableEntry = std::function<void(std::string_view protocol, std::string_view address)>;

// The spec of a proxy-server text ("host:port", "scheme://user:password@host:port/" or per
// protocol "http=h:p;https=h:p;socks=h:p") and an exception text separated by ";"; none when not
// `enabled`, empty or unusable.
std::optional<ProxySpec> parseWinProxy(bool enabled, std::string_view server,
                                       std::string_view overrides,
                                       const UnreadableEntry& unreadable = {});

// Reads the current setting afresh (no cache); runs the platform's tools, so it may take up to
// a few seconds. A value that cannot be read is logged, once per value for the life of the
// process and with its password masked.
SystemProxy systemProxy();

}  // namespace quenvar
