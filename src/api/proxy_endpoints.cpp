// The proxy endpoints of the settings dialog: the system proxy as found, and the proxy test.

#include "api/server.hpp"
#include "engine/engine.hpp"
#include "network/proxy_test.hpp"
#include "network/system_proxy.hpp"

namespace quenvar {

void Server::proxySystem(const ApiRequest&, ApiResponse& res) {
  SystemProxy found = systemProxy();
  Json reply = {{"pac", found.pac}};
  // "source" lets the page say where the setting came from (a desktop, the variables or the
  // registry); absent when nothing was found.
  if (!found.source.empty()) reply["source"] = found.source;
  if (found.spec) {
    reply["desc"] = describeProxy(found.spec, "");
    reply["bypass"] = found.spec->Bypass;
  }
  js(res, reply);
}

void Server::proxyTest(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  auto testReq = body ? decodeProxyTestReq(*body) : std::nullopt;
  if (!testReq) return textError(res, 400, "bad json");
  ProxyTestOptions options;
  {
    std::lock_guard lock(e.mu);
    options.caFile = e.cfg.CAFile;
  }
  js(res, testProxy(*testReq, options));
}

}  // namespace quenvar
