#include "network/system_proxy.hpp"

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/log.hpp"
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

std::optional<ProxySpec> perProtocol(std::string_view server, const UnreadableEntry& unreadable) {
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
  // One proxy serves every destination; the https entry wins over the http one. Every entry
  // is read, so that each unreadable one is reported, not only those before the winner.
  std::optional<ProxySpec> chosen;
  for (const char* protocol : {"https", "http", "*", "socks"}) {
    auto it = byProtocol.find(protocol);
    if (it == byProtocol.end() || it->second.empty()) continue;
    auto spec = proxyURLSpec(it->first == "socks" ? "socks5" : "http", it->second);
    if (!spec && unreadable) unreadable(it->first, it->second);
    if (!chosen) chosen = std::move(spec);
  }
  return chosen;
}

// `address` with whatever comes before its last "@" after the scheme masked: no password shows.
std::string masked(std::string_view address) {
  const size_t sep = address.find("://");
  const size_t from = sep == std::string_view::npos ? 0 : sep + 3;
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(address);
  return std::string(address.substr(0, from)) + "***" + std::string(address.substr(at));
}

// Each line once for the life of the process: the setting is read again every few seconds.
void logOnce(const std::string& line) {
  static std::mutex mu;
  static std::set<std::string> logged;
  std::lock_guard lock(mu);
  if (logged.size() >= 256) logged.clear();
  if (logged.insert(line).second) logLine(line);
}

}  // namespace

std::optional<ProxySpec> parseWinProxy(bool enabled, std::string_view server,
                                       std::string_view overrides,
                                       const UnreadableEntry& unreadable) {
  server = trimSpace(server);
  if (!enabled || server.empty()) return std::nullopt;
  const bool perProtocolForm =
      server.find(';') != std::string_view::npos ||
      (server.find('=') != std::string_view::npos && server.find("://") == std::string_view::npos);
  std::optional<ProxySpec> spec;
  if (perProtocolForm) {
    spec = perProtocol(server, unreadable);
  } else {
    spec = proxyURLSpec("http", server);
    if (!spec && unreadable) unreadable("", server);
  }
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
  const std::string from = "system proxy (" + setting.source + "): ignoring ";
  for (const auto& [what, value] : setting.unreadable) {
    logOnce(from + "the unreadable " + what + " \"" + masked(value) + "\"");
  }
  SystemProxy result;
  result.spec =
      parseWinProxy(setting.enabled, setting.server, setting.bypass,
                    [&](std::string_view protocol, std::string_view address) {
                      const std::string what = protocol.empty() || protocol == "*"
                                                   ? "proxy address"
                                                   : std::string(protocol) + " proxy address";
                      logOnce(from + "the unreadable " + what + " \"" + masked(address) + "\"");
                    });
  result.pac = std::move(setting.autoConfigURL);
  result.source = std::move(setting.source);
  return result;
}

}  // namespace quenvar
