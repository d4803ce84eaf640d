/*
 * Maps request paths to Server's methods and decides who may call them. The page's own API passes
 * guardCheck (host, origin, token), the browser extension's routes pass extCheck (host, extension
 * origin). A route holds its check twice: alone, for headerHandler to run before a body is read,
 * and wrapped around the handler, because a request without a body goes straight there. Paths
 * outside the table fall to page, which hands the token to the browser.
 */
#include "api/server.hpp"

#include <openssl/crypto.h>

#include "engine/engine.hpp"
#include "platform/desktop.hpp"

namespace quenvar {

namespace {

constexpr std::string_view kExtOrigins[] = {"chrome-extension://", "moz-extension://",
                                            "edge-extension://"};

// Only the scheme is compared; substr clamps, so an origin shorter than the prefix just fails to
// match.
bool isExtensionOrigin(std::string_view origin) {
  for (auto prefix : kExtOrigins) {
    if (origin.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Same length and same bytes, in time that does not depend on where they differ.
bool tokenEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the sizes must be compared first.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void jsRaw(ApiResponse& res, std::string body) {
  res.status = 200;
  res.set("Content-Type", "application/json; charset=utf-8");
  res.set("Cache-Control", "no-store");
  body += '\n';
  res.body = std::move(body);
}

void js(ApiResponse& res, const Json& value) {
  jsRaw(res, dumpJSON(value));
}

void js(ApiResponse& res, const OrderedJson& value) {
  jsRaw(res, dumpJSON(value));
}

// A body over the limit gives the same nullopt as one that does not parse, so callers have one
// failure to answer.
std::optional<Json> readJSON(const ApiRequest& req) {
  if (req.bodyTooLarge) return std::nullopt;
  return parseFirstJSON(req.body);
}

// The quenvar:: prefix is needed: a bare name here would find the member being initialized.
// programDir is called once and its result kept; the others are stored to be called later.
Server::Server(Engine& engine)
    : e(engine),
      openPath(quenvar::openPath),
      revealFile(quenvar::revealFile),
      clipboardText(quenvar::clipboardText),
      pickFolder(quenvar::pickFolder),
      programDir(quenvar::programDir()) {}

bool Server::hostOK(const ApiRequest& req) const {
  const std::string host = req.header("Host");
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string_view name = std::string_view(host).substr(0, colon);
  const std::string_view port = std::string_view(host).substr(colon + 1);
  return (name == "127.0.0.1" || name == "localhost") && port == "6874";
}

bool Server::guardCheck(const ApiRequest& req, ApiResponse& res) {
  if (!hostOK(req)) {
    textError(res, 403, "bad host");
    return false;
  }
  // This comparison relies on the host check above: Origin is measured against the request's own
  // Host. Browsers leave Origin out of some same-origin requests, so an empty one goes on to the
  // token check.
  const std::string origin = req.header("Origin");
  if (!origin.empty() && origin != "http://" + req.header("Host")) {
    textError(res, 403, "bad origin");
    return false;
  }
  std::string token;
  {
    // Handlers run on threads of their own, so the token is copied under the lock and compared
    // after it is released.
    std::lock_guard lock(e.mu);
    token = e.cfg.Token;
  }
  if (!tokenEqual(req.header("X-Token"), token)) {
    textError(res, 401, "unauthorized");
    return false;
  }
  return true;
}

// False means that res already holds the final answer, which is either a refusal or the reply to a
// preflight.
bool Server::extCheck(const ApiRequest& req, ApiResponse& res, bool allowPlainGet) {
  const std::string origin = req.header("Origin");
  const bool allowed = hostOK(req) && (isExtensionOrigin(origin) ||
                                       (allowPlainGet && origin.empty() && req.method == "GET"));
  if (!allowed) {
    textError(res, 403, "forbidden");
    return false;
  }
  // The caller's own origin is echoed, so the browser lets that extension read the reply.
  if (!origin.empty()) res.set("Access-Control-Allow-Origin", origin);
  res.set("Access-Control-Allow-Headers", "Content-Type");
  res.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set("Access-Control-Max-Age", "600");
  // A preflight only asks for permission, so it ends here with 204 and the route's handler does
  // not run.
  if (req.method == "OPTIONS") {
    res.status = 204;
    return false;
  }
  return true;
}

// The returned handler keeps `this`, so the Server must outlive it.
Handler Server::guard(Handler h) {
  return [this, h = std::move(h)](const ApiRequest& req, ApiResponse& res) {
    if (guardCheck(req, res)) h(req, res);
  };
}

Handler Server::ext(Handler h, bool allowPlainGet) {
  return [this, h = std::move(h), allowPlainGet](const ApiRequest& req, ApiResponse& res) {
    if (extCheck(req, res, allowPlainGet)) h(req, res);
  };
}

void Server::page(const ApiRequest& req, ApiResponse& res) {
  // Being the fallback for unknown paths, this answers 404 to all but "/". A wrong Host gets the
  // same 404, before the token is touched.
  if (req.path != "/" || !hostOK(req)) return textError(res, 404, "404 page not found");
  std::string token;
  {
    std::lock_guard lock(e.mu);
    token = e.cfg.Token;
  }
  std::string doc(kPageHTML);
  const size_t at = doc.find("__TOKEN__");
  // 9 is the length of "__TOKEN__"; only its first occurrence is replaced.
  if (at != std::string::npos) doc.replace(at, 9, token);
  res.status = 200;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.set("Cache-Control", "no-store");
  // No other site may frame the page (a framed page could be clicked through unseen).
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.body = std::move(doc);
}

std::shared_ptr<const Server::RouteTable> Server::routes() {
  using Method = void (Server::*)(const ApiRequest&, ApiResponse&);
  auto bind = [this](Method m) -> Handler {
    return [this, m](const ApiRequest& req, ApiResponse& res) { (this->*m)(req, res); };
  };
  auto table = std::make_shared<RouteTable>();
  auto api = [&](const char* path, Handler h) {
    (*table)[path] = {
        [this](const ApiRequest& req, ApiResponse& res) { return guardCheck(req, res); },
        guard(std::move(h))};
  };
  // allowPlainGet is captured by value because the check runs long after this call has returned.
  auto extension = [&](const char* path, Handler h, bool allowPlainGet = false) {
    (*table)[path] = {[this, allowPlainGet](const ApiRequest& req, ApiResponse& res) {
                        return extCheck(req, res, allowPlainGet);
                      },
                      ext(std::move(h), allowPlainGet)};
  };
  api("/api/state", bind(&Server::state));
  api("/api/add", bind(&Server::add));
  api("/api/probe", bind(&Server::probe));
  api("/api/expand", bind(&Server::expand));
  api("/api/action", bind(&Server::actionEndpoint));
  api("/api/props", bind(&Server::props));
  api("/api/config", bind(&Server::config));
  api("/api/open", bind(&Server::open));
  api("/api/clipboard", bind(&Server::clipboard));
  api("/api/browse", bind(&Server::browse));
  api("/api/proxy/system", bind(&Server::proxySystem));
  api("/api/proxy/test", bind(&Server::proxyTest));
  api("/api/bye", bind(&Server::bye));
  api("/api/url", bind(&Server::url));
  api("/api/dismiss", bind(&Server::dismiss));
  api("/api/power/cancel", bind(&Server::powerCancel));
  api("/api/openui", bind(&Server::openUI));
  api("/api/quit", bind(&Server::quit));
  extension("/ext/ping", bind(&Server::extPing), /*allowPlainGet=*/true);
  extension("/ext/add", bind(&Server::extAdd));
  extension("/ext/batch", bind(&Server::extBatch));
  return table;
}

Handler Server::handler() {
  // The table is held by shared_ptr, so copies of this handler share one. The lookup is exact:
  // "/api/state/" is not "/api/state" and gets the 404.
  return [this, table = routes()](const ApiRequest& req, ApiResponse& res) {
    auto it = table->find(req.path);
    if (it == table->end()) return page(req, res);
    it->second.handler(req, res);
  };
}

// True lets the body be read and the handler run later; false means that res is the answer and the
// body stays unread. An unknown path is therefore answered at once.
HeaderHandler Server::headerHandler() {
  return [this, table = routes()](const ApiRequest& req, ApiResponse& res) {
    auto it = table->find(req.path);
    if (it == table->end()) {
      page(req, res);
      return false;
    }
    return it->second.check(req, res);
  };
}

}  // namespace quenvar
