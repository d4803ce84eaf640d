#include "network/system_proxy.hpp"

#include <map>
#include <vector>

#include "base/strings.hpp"
#include "platform/system_proxy.hpp"

namespace quenvar {

namespace {

// Splits at every `sep`, keeping empty pieces.
std::vector<std::string_view> splitAll(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::optional<ProxySpec> perProtocol(std::string_view server) {
  std::map<std::string, std::string> byProtocol;
  for (std::string_view piece : splitAll(server, ';')) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (!trimSpace(piece).empty()) byProtocol["*"] = std::string(trimSpace(piece));
      continue;
    }
    byProtocol[toLowerASCII(trimSpace(piece.substr(0, eq)))] =
        std::string(trimSpace(piece.substr(eq + 1)));
  }
  // One proxy serves every destination; the https entry wins over the http one.
  for (const char* protocol : {"https", "http", "*"}) {
    auto it = byProtocol.find(protocol);
    if (it == byProtocol.end() || it->second.empty()) continue;
    if (auto spec = hostPortSpec("http", it->second)) return spec;
  }
  if (auto it = byProtocol.find("socks"); it != byProtocol.end()) {
    return hostPortSpec("socks5", it->second);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProxySpec> parseWinProxy(bool enabled, std::string_view server,
                                       std::string_view overrides) {
  server = trimSpace(server);
  if (!enabled || server.empty()) return std::nullopt;
  const bool perProtocolForm =
      server.find(';') != std::string_view::npos ||
      (server.find('=') != std::string_view::npos && server.find("://") == std::string_view::npos);
  auto spec = perProtocolForm ? perProtocol(server) : hostPortSpec("http", server);
  if (!spec) return std::nullopt;
  std::string bypass;
  for (std::string_view piece : splitAll(overrides, ';')) {
    piece = trimSpace(piece);
    if (piece.empty()) continue;
    if (!bypass.empty()) bypass += ",";
    bypass += piece;
  }
  spec->Bypass = std::move(bypass);
  return spec;
}

SystemProxy systemProxy() {
  SystemProxySetting setting = readSystemProxySetting();
  SystemProxy result;
  result.spec = parseWinProxy(setting.enabled, setting.server, setting.bypass);
  result.pac = std::move(setting.autoConfigURL);
  result.source = std::move(setting.source);
  return result;
}

}  // namespace quenvar
