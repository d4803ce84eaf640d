#pragma once
// The proxy test of the settings dialog: can the proxy server be reached, and does a real web
// request through it succeed? Takes the choice as the dialog shows it, not the saved settings,
// and uses a transport and client of its own, so tests run beside downloads and each other.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "network/system_proxy.hpp"

namespace quenvar {

struct ProxyTestReq {
  std::string Mode;  // "manual", "system", anything else: no proxy
  std::string Type;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Pass;
  std::string Bypass;
  std::string URL;  // used only when it begins with "http://" or "https://"
};

// None when a value has the wrong type.
std::optional<ProxyTestReq> decodeProxyTestReq(const Json& value);

// The test endpoints used when the request names none: a CDN trace service over HTTPS (answers
// "ip=" and "loc=" lines), then a connectivity check over plain HTTP.
extern const std::vector<std::string> kProxyTestURLs;

struct ProxyTestOptions {
  std::vector<std::string> defaultURLs = kProxyTestURLs;
  std::function<SystemProxy()> system = systemProxy;
  std::string caFile{};  // the user's extra CA file, as for downloads
};

// The result object: "ok" always; "error" and "stage" on failure; "via" when a proxy is tested;
// "proxyMs" when it was reached; "ms", "ip" and "loc" on success. Never fails; blocks for at
// most about 8 s plus 15 s per test address.
Json testProxy(const ProxyTestReq& req, const ProxyTestOptions& options = {});

// The message, or for one over 120 characters that contains ": ", the part after the last ": ".
std::string shortErr(const Error& err);

}  // namespace quenvar
