#include "network/proxy_test.hpp"

#include <chrono>

#include "base/strings.hpp"
#include "network/http_client.hpp"
#include "platform/tcp.hpp"

namespace quenvar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReachTimeout = std::chrono::seconds(8);
constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr size_t kBodyBytes = 4096;

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Closes the transport's idle connections on every way out.
struct IdleCloser {
  std::shared_ptr<Transport> transport;
  ~IdleCloser() { transport->closeIdleConnections(); }
};

}  // namespace

const std::vector<std::string> kProxyTestURLs = {
    "https://www.cloudflare.com/cdn-cgi/trace",
    "http://www.msftconnecttest.com/connecttest.txt",
};

std::optional<ProxyTestReq> decodeProxyTestReq(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  JsonReader r(value);
  ProxyTestReq req;
  r.read("mode", req.Mode);
  r.read("type", req.Type);
  r.read("host", req.Host);
  r.read("port", req.Port);
  r.read("user", req.User);
  r.read("pass", req.Pass);
  r.read("bypass", req.Bypass);
  r.read("url", req.URL);
  if (!r.ok()) return std::nullopt;
  return req;
}

std::string shortErr(const Error& err) {
  const std::string msg = visibleControls(err.message());
  size_t at = msg.rfind(": ");
  if (msg.size() <= 120 || at == std::string::npos) return msg;
  return msg.substr(at + 2);
}

// "cannot connect to the proxy at host:port (cause)" from a dial's "dial tcp host:port: cause".
std::string proxyDialError(const Error& err, const ProxySpec& spec) {
  std::string msg = visibleControls(err.message());
  const std::string prefix = "dial tcp ";
  size_t colon = msg.find(": ", prefix.size());
  std::string cause =
      msg.starts_with(prefix) && colon != std::string::npos ? msg.substr(colon + 2) : shortErr(err);
  const std::string host =
      spec.Host.find(':') != std::string::npos ? "[" + spec.Host + "]" : spec.Host;
  return "cannot connect to the proxy at " + host + ":" + std::to_string(spec.Port) + " (" + cause +
         ")";
}

Json testProxy(const ProxyTestReq& req, const ProxyTestOptions& options) {
  Json result = {{"ok", false}};
  std::optional<ProxySpec> spec;
  if (req.Mode == "manual") {
    std::string_view host = trimSpace(req.Host);
    if (host.empty() || req.Port < 1 || req.Port > 65535) {
      result["error"] = "invalid host or port";
      return result;
    }
    spec = ProxySpec{normProxyType(req.Type),
                     std::string(host),
                     static_cast<int>(req.Port),
                     req.User,
                     req.Pass,
                     req.Bypass};
  } else if (req.Mode == "system") {
    spec = options.system().spec;
  }

  if (spec) {
    result["via"] = describeProxy(spec, "");
    const auto start = Clock::now();
    int64_t socket = -1;
    Error err = tcpDial(CancelToken(), spec->Host, spec->Port, kReachTimeout, socket);
    if (err) {
      result["stage"] = "proxy";
      result["error"] = proxyDialError(err, *spec);
      return result;
    }
    tcpClose(socket);
    result["proxyMs"] = millisSince(start);
  }

  IdleCloser closer{buildTransport(spec, options.caFile)};
  const HttpClient client(closer.transport);
  std::vector<std::string> urls = options.defaultURLs;
  if (std::string url(trimSpace(req.URL));
      startsWith(url, "http://") || startsWith(url, "https://")) {
    urls = {url};
  }
  Error last;
  for (const auto& url : urls) {
    const auto start = Clock::now();
    int status = 0;
    std::string body;
    Error err = client.get(
        CancelToken().withTimeout(kRequestTimeout), HttpRequest{url, {}},
        [&](const HttpResponse& r) {
          status = r.status;
          return true;
        },
        [&](const char* data, size_t n) {
          body.append(data, std::min(n, kBodyBytes - body.size()));
          return body.size() < kBodyBytes;
        });
    if (err) {
      last = err;
      continue;
    }
    if (status >= 400) {
      last = Error::failure("HTTP " + std::to_string(status));
      continue;
    }
    result["ok"] = true;
    result["ms"] = millisSince(start);
    size_t from = 0;
    while (from <= body.size()) {
      size_t end = body.find('\n', from);
      if (end == std::string::npos) end = body.size();
      std::string_view line = trimSpace(std::string_view(body).substr(from, end - from));
      size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        std::string_view key = line.substr(0, eq);
        if (key == "ip" || key == "loc")
          result[std::string(key)] = visibleControls(line.substr(eq + 1));
      }
      from = end + 1;
    }
    return result;
  }
  result["stage"] = "request";
  if (spec) {
    result["error"] = "the proxy is reachable but the test request failed: " + shortErr(last);
  } else if (req.Mode == "system") {
    result["error"] =
        "no system proxy is set: the test ran without a proxy and failed: " + shortErr(last);
  } else {
    result["error"] = "the test request failed: " + shortErr(last);
  }
  return result;
}

}  // namespace quenvar
