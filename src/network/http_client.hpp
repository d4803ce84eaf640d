#pragma once
// HttpClient sends GET requests over a Transport and streams response bodies to a callback.
// It follows redirects itself (at most 10), so that every hop is checked for its scheme, gets
// its own proxy route, and carries Cookie and Authorization only where the request's credentials
// were given for. Safe to share between threads; each call runs on the caller's thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "network/transport.hpp"
#include "network/url.hpp"

namespace quenvar {

// Header fields in order; names compare case-insensitively.
class Headers {
 public:
  // Replaces every field of that name.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of the field, or "".
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string url;
  Headers headers;
  // The URL that the Cookie and Authorization headers were given for, "" for `url` itself. A
  // request for another address (a playlist's segment, a redirect) carries them only as far as
  // mayCarryCookie and mayCarryAuthorization allow.
  std::string credentialsURL{};
  // The rate in bytes per second at which the body will be read, when a limit holds; the
  // connection then receives only a little ahead of it. 0 for as fast as possible.
  int64_t readRate = 0;
};

struct HttpResponse {
  int status = 0;
  std::string finalURL;  // the URL of the request that produced this response
  Headers headers;
};

class HttpClient {
 public:
  static constexpr int kMaxRedirects = 10;
  static constexpr auto kHeaderTimeout = std::chrono::seconds(40);
  static constexpr auto kBodyIdleTimeout = std::chrono::seconds(40);

  // Called once with the final response (redirects already followed); return false to close
  // the body unread.
  using OnResponse = std::function<bool(const HttpResponse&)>;
  // Called with each piece of the body as it arrives; return false to stop reading. It may
  // block, but only in ways that end when the request's token is cancelled.
  using OnBody = std::function<bool(const char* data, size_t size)>;

  explicit HttpClient(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // Sends `req` and streams the answer. Returns none when the response was delivered (whatever
  // its status) and the body was read to its end or stopped by a callback; the token's error
  // when `ctx` was cancelled; a fatal error, before anything is sent, for a header whose name or
  // value holds a control character; a fatal error naming the transport's CA file when a TLS
  // connection needs it and it cannot be used; otherwise the transport failure (connection,
  // TLS, time-out, a body cut short, too many redirects, a redirect to another scheme than http
  // or https). A certificate that fails verification reads "the server's certificate is not
  // trusted: " (or "the proxy's") and the reason.
  Error get(const CancelToken& ctx, const HttpRequest& req, const OnResponse& onResponse,
            const OnBody& onBody) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

// True when `newHost` is `firstHost` or one of its subdomains.
bool sameSite(std::string_view firstHost, std::string_view newHost);

// Whether a cookie given for the URL `given` may go to `target`: the same host or one of its
// subdomains (ports are not compared), and never from https to http.
bool mayCarryCookie(const ParsedURL& given, const ParsedURL& target);
// Whether credentials given for `given` may go to `target`: the same scheme, host and port.
bool mayCarryAuthorization(const ParsedURL& given, const ParsedURL& target);

}  // namespace quenvar
