/*
 * Turns proxy settings and addresses into a ProxySpec, or into none when they name no usable
 * proxy. proxyURLSpec takes off the path and the credentials and hands the rest to hostPortSpec,
 * which settles type, host and port; manualProxy builds the same record from the separate settings
 * fields. addr, specKey and describeProxy go the other way, from a spec to text.
 */
#include "config/proxy_spec.hpp"

#include <charconv>

#include "base/strings.hpp"

namespace quenvar {

namespace {

// Scheme names accepted in proxy addresses; none for an unknown scheme.
std::optional<std::string> schemeType(std::string_view scheme) {
  std::string s = toLowerASCII(scheme);
  if (s == "http") return "http";
  if (s == "https") return "https";
  if (s == "socks" || s == "socks5" || s == "socks5h") return "socks5";
  if (s == "socks4" || s == "socks4a") return "socks4";
  return std::nullopt;
}

// Splits "host:port" or "[v6]:port" the way network addresses are split.
bool splitHostPort(std::string_view text, std::string& host, std::string& port) {
  if (!text.empty() && text.front() == '[') {
    // "[::1]:8080" gives the host "::1" without its brackets and the port "8080". A closing
    // bracket with no colon right behind it is refused.
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
    return host.find_first_of("[]") == std::string::npos &&
           port.find_first_of("[]") == std::string::npos;
  }
  // The split is at the last colon, and a host that still holds one is refused below: "::1:8080"
  // fails, so an IPv6 address needs its brackets.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  return host.find_first_of(":[]") == std::string::npos &&
         port.find_first_of("[]") == std::string::npos;
}

// Returns -1 for a character that is no hex digit, which percentDecode takes as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with its %XX escapes decoded; none for a malformed escape or an encoded NUL, which no
// proxy protocol can carry.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // The bound covers both digits, so an escape cut short at the end, such as "%4", is refused
    // without reading past the text. "%40" gives 4 * 16 + 0 = 64, an '@'.
    const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
    if (low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

// A colon in the host means IPv6, and the brackets keep its colons apart from the port's: "::1"
// and 1080 give "[::1]:1080".
std::string ProxySpec::addr() const {
  std::string p = std::to_string(Port);
  return Host.find(':') != std::string::npos ? "[" + Host + "]:" + p : Host + ":" + p;
}

// Unlike schemeType this has no failure: an empty or unknown name counts as "http".
std::string normProxyType(std::string_view text) {
  std::string t = toLowerASCII(trimSpace(text));
  if (t == "https") return "https";
  if (t == "socks" || t == "socks5" || t == "socks5h") return "socks5";
  if (t == "socks4" || t == "socks4a") return "socks4";
  return "http";
}

std::optional<ProxySpec> hostPortSpec(std::string_view defaultType, std::string_view text) {
  std::string_view rest = trimSpace(text);
  std::string type(defaultType);
  size_t sep = rest.find("://");
  if (sep != std::string_view::npos) {
    // An unknown scheme is not an error: it is cut off and the default type stays.
    if (auto t = schemeType(rest.substr(0, sep))) type = *t;
    rest = rest.substr(sep + 3);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string host, port;
  if (!splitHostPort(rest, host, port) || host.empty() || port.empty()) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be the number: "80a" stops early and fails on `end`, a number too large
  // for int fails on `ec`, and zero or a negative one on the range.
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  ProxySpec spec;
  spec.Type = type;
  spec.Host = host;
  spec.Port = value;
  return spec;
}

std::optional<ProxySpec> proxyURLSpec(std::string_view defaultType, std::string_view text) {
  text = trimSpace(text);
  const size_t sep = text.find("://");
  // The search starts behind "://", whose own slashes would otherwise end the address at once.
  const size_t from = sep == std::string_view::npos ? 0 : sep + 3;
  // The address ends where a path, query or fragment begins; they mean nothing to a proxy.
  std::string_view address = text.substr(from, text.find_first_of("/?#", from) - from);
  // Both start as empty text, not as none, so none further down can only mean an escape that
  // percentDecode refused.
  std::optional<std::string> user = "", pass = "";
  if (size_t at = address.rfind('@'); at != std::string_view::npos) {
    std::string_view info = address.substr(0, at);
    // The last '@' ends the credentials but the first colon splits them: "u:a:b@h:1" gives the
    // user "u" and the password "a:b". Decoding comes after the split, so an encoded "%3A" or
    // "%40" does not count as a separator.
    const size_t colon = info.find(':');
    user = percentDecode(info.substr(0, colon));
    pass = colon == std::string_view::npos ? "" : percentDecode(info.substr(colon + 1));
    address.remove_prefix(at + 1);
  }
  if (!user || !pass) return std::nullopt;
  // The scheme is put back in front so that hostPortSpec can take the type from it.
  auto spec = hostPortSpec(defaultType, std::string(text.substr(0, from)) + std::string(address));
  if (!spec) return std::nullopt;
  spec->User = std::move(*user);
  spec->Pass = std::move(*pass);
  return spec;
}

std::optional<ProxySpec> manualProxy(const Config& cfg) {
  std::string_view host = trimSpace(cfg.ProxyHost);
  // The range test also makes the later cast of the 64-bit port to int lossless.
  if (cfg.ProxyMode != "manual" || host.empty() || cfg.ProxyPort < 1 || cfg.ProxyPort > 65535) {
    return std::nullopt;
  }
  ProxySpec spec;
  spec.Type = normProxyType(cfg.ProxyType);
  spec.Host = std::string(host);
  spec.Port = static_cast<int>(cfg.ProxyPort);
  spec.User = cfg.ProxyUser;
  spec.Pass = cfg.ProxyPass;
  spec.Bypass = cfg.ProxyBypass;
  return spec;
}

// Takes in the credentials and the bypass list, so a change to one of them alone gives another
// key. It holds the password in plain text and is no text for the log; describeProxy is the one
// that leaves credentials out.
std::string specKey(const std::optional<ProxySpec>& spec) {
  if (!spec) return "";
  return spec->Type + "|" + spec->Host + "|" + std::to_string(spec->Port) + "|" + spec->User + "|" +
         spec->Pass + "|" + spec->Bypass;
}

std::string describeProxy(const std::optional<ProxySpec>& spec, std::string_view mode) {
  if (!spec) return "";
  std::string text = toUpperASCII(spec->Type) + " " + spec->addr();
  if (mode == "system") text += " (system)";
  return text;
}

}  // namespace quenvar
