#pragma once
// The system proxy as a ProxySpec: the platform's setting (see platform/system_proxy.hpp),
// rendered as the Windows proxy-server and exception texts, decided by one parser.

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

// The spec of a proxy-server text ("host:port", "scheme://host:port" or per protocol
// "http=h:p;https=h:p;socks=h:p") and an exception text separated by ";"; none when not
// `enabled`, empty or unusable.
std::optional<ProxySpec> parseWinProxy(bool enabled, std::string_view server,
                                       std::string_view overrides);

// Reads the current setting afresh (no cache); runs the platform's tools, so it may take up to
// a few seconds.
SystemProxy systemProxy();

}  // namespace quenvar
