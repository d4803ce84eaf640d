#include "api/server.hpp"

#include <map>
#include <memory>

#include <openssl/crypto.h>

#include "engine/engine.hpp"
#include "platform/desktop.hpp"

namespace quenvar {

namespace {

constexpr std::string_view kExtOrigins[] = {"chrome-extension://", "moz-extension://",
                                            "edge-extension://"};

bool isExtensionOrigin(std::string_view origin) {
  for (auto prefix : kExtOrigins) {
    if (origin.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Same length and same bytes, in time that does not depend on where they differ.
bool tokenEqual(std::string_view a, std::string_view b) {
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

void textError(ApiResponse& res, int status, std::string_view message) {
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = std::string(message) + "\n";
}

std::optional<Json> readJSON(const ApiRequest& req) {
  if (req.bodyTooLarge) return std::nullopt;
  return parseFirstJSON(req.body);
}

Server::Server(Engine& engine)
    : e(engine),
      openPath(quenvar::openPath),
      revealFile(quenvar::revealFile),
      clipboardText(quenvar::clipboardText),
      pickFolder(quenvar::pickFolder) {}

bool Server::hostOK(const ApiRequest& req) const {
  const std::string host = req.header("Host");
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string_view name = std::string_view(host).substr(0, colon);
  const std::string_view port = std::string_view(host).substr(colon + 1);
  return (name == "127.0.0.1" || name == "localhost") && port == "6874";
}

Handler Server::guard(Handler h) {
  return [this, h = std::move(h)](const ApiRequest& req, ApiResponse& res) {
    if (!hostOK(req)) return textError(res, 403, "bad host");
    const std::string origin = req.header("Origin");
    if (!origin.empty() && origin != "http://" + req.header("Host")) {
      return textError(res, 403, "bad origin");
    }
    std::string token;
    {
      std::lock_guard lock(e.mu);
      token = e.cfg.Token;
    }
    if (!tokenEqual(req.header("X-Token"), token)) return textError(res, 401, "unauthorized");
    h(req, res);
  };
}

Handler Server::ext(Handler h, bool allowPlainGet) {
  return [this, h = std::move(h), allowPlainGet](const ApiRequest& req, ApiResponse& res) {
    const std::string origin = req.header("Origin");
    const bool allowed =
        hostOK(req) && (isExtensionOrigin(origin) ||
                        (allowPlainGet && origin.empty() && req.method == "GET"));
    if (!allowed) return textError(res, 403, "forbidden");
    if (!origin.empty()) res.set("Access-Control-Allow-Origin", origin);
    res.set("Access-Control-Allow-Headers", "Content-Type");
    res.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set("Access-Control-Max-Age", "600");
    if (req.method == "OPTIONS") {
      res.status = 204;
      return;
    }
    h(req, res);
  };
}

void Server::page(const ApiRequest& req, ApiResponse& res) {
  if (req.path != "/" || !hostOK(req)) return textError(res, 404, "404 page not found");
  std::string token;
  {
    std::lock_guard lock(e.mu);
    token = e.cfg.Token;
  }
  std::string doc(kPageHTML);
  const size_t at = doc.find("__TOKEN__");
  if (at != std::string::npos) doc.replace(at, 9, token);
  res.status = 200;
  res.set("Content-Type", "text/html; charset=utf-8");
  res.set("Cache-Control", "no-store");
  // No other site may frame the page (a framed page could be clicked through unseen).
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.body = std::move(doc);
}

Handler Server::handler() {
  using Method = void (Server::*)(const ApiRequest&, ApiResponse&);
  auto bind = [this](Method m) {
    return [this, m](const ApiRequest& req, ApiResponse& res) { (this->*m)(req, res); };
  };
  // Proxy routes whose bodies are not built yet.
  auto unavailable = [](const ApiRequest&, ApiResponse& res) {
    js(res, Json{{"error", "unavailable"}});
  };

  auto routes = std::make_shared<std::map<std::string, Handler, std::less<>>>();
  auto& r = *routes;
  r["/api/state"] = guard(bind(&Server::state));
  r["/api/add"] = guard(bind(&Server::add));
  r["/api/probe"] = guard(bind(&Server::probe));
  r["/api/expand"] = guard(bind(&Server::expand));
  r["/api/action"] = guard(bind(&Server::actionEndpoint));
  r["/api/props"] = guard(bind(&Server::props));
  r["/api/config"] = guard(bind(&Server::config));
  r["/api/open"] = guard(bind(&Server::open));
  r["/api/clipboard"] = guard(bind(&Server::clipboard));
  r["/api/browse"] = guard(bind(&Server::browse));
  r["/api/proxy/system"] = guard(unavailable);
  r["/api/proxy/test"] = guard(unavailable);
  r["/api/bye"] = guard(bind(&Server::bye));
  r["/api/url"] = guard(bind(&Server::url));
  r["/api/dismiss"] = guard(bind(&Server::dismiss));
  r["/api/power/cancel"] = guard(bind(&Server::powerCancel));
  r["/api/openui"] = guard(bind(&Server::openUI));
  r["/api/quit"] = guard(bind(&Server::quit));
  r["/ext/ping"] = ext(bind(&Server::extPing), /*allowPlainGet=*/true);
  r["/ext/add"] = ext(bind(&Server::extAdd));
  r["/ext/batch"] = ext(bind(&Server::extBatch));
  Handler fallback = bind(&Server::page);

  return [routes, fallback](const ApiRequest& req, ApiResponse& res) {
    auto it = routes->find(req.path);
    if (it == routes->end()) return fallback(req, res);
    it->second(req, res);
  };
}

}  // namespace quenvar
