// The system proxy on Linux desktops: GNOME's setting (gsettings), else KDE's (kreadconfig), else
// the conventional proxy variables of the process, which servers, containers and SSH sessions
// set. A desktop counts only when it names a fixed proxy or an auto-configuration address; one
// that says "none" leaves the decision to the variables. Each source is written as the Windows
// texts (a per-protocol server list ending in ";" and exceptions separated by ";").

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/strings.hpp"
#include "platform/process_posix.hpp"
#include "platform/system_proxy.hpp"

namespace quenvar {

namespace {

constexpr auto kToolLimit = std::chrono::seconds(3);
constexpr size_t kToolBytes = 64 * 1024;

// The trimmed output of a desktop tool; none when it is missing, fails or runs too long.
std::optional<std::string> runTool(const std::vector<std::string>& args) {
  Captured r = runCapture(args, kToolBytes, kToolLimit, ErrorOutput::drop);
  if (!r.started || r.status != 0) return std::nullopt;
  return std::string(trimSpace(r.output));
}

// A GVariant text as gsettings prints it: 'text' (with \ escapes) gives text; a typed number
// such as "uint32 8080" gives its last word.
std::string gvariantText(std::string_view v) {
  v = trimSpace(v);
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  size_t space = v.rfind(' ');
  return std::string(space == std::string_view::npos ? v : v.substr(space + 1));
}

// A GVariant list of texts: ['a', 'b'], or "@as []" when empty.
std::vector<std::string> gvariantList(std::string_view v) {
  std::vector<std::string> out;
  size_t open = v.find('['), close = v.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return out;
  }
  std::string_view body = v.substr(open + 1, close - open - 1);
  std::string item;
  char quote = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (quote) {
      if (c == '\\' && i + 1 < body.size()) {
        item += body[++i];
      } else if (c == quote) {
        quote = 0;
        out.push_back(item);
        item.clear();
      } else {
        item += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    }
  }
  return out;
}

std::string joinSemicolons(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (trimSpace(item).empty()) continue;
    if (!out.empty()) out += ";";
    out += trimSpace(item);
  }
  return out;
}

std::string hostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Adds "protocol=address" to the server text's entries, unless a ";" in the address would
// start another entry: that value is left out as unreadable, named `what`.
void addEntry(SystemProxySetting& s, std::vector<std::string>& pieces, std::string_view protocol,
              const std::string& address, std::string what) {
  if (address.find(';') != std::string::npos) {
    s.unreadable.emplace_back(std::move(what), address);
    return;
  }
  pieces.push_back(std::string(protocol) + "=" + address);
}

std::optional<SystemProxySetting> fromGnome() {
  const std::string gsettings = findOnPath("gsettings");
  if (gsettings.empty()) return std::nullopt;
  auto get = [&](const std::string& schema, const std::string& key) {
    return runTool({gsettings, "get", schema, key});
  };
  const std::string schema = "org.gnome.system.proxy";
  auto mode = get(schema, "mode");
  if (!mode) return std::nullopt;
  SystemProxySetting s;
  s.source = "gnome";
  const std::string word = gvariantText(*mode);
  if (word == "auto") {
    s.autoConfigURL = gvariantText(get(schema, "autoconfig-url").value_or("''"));
    return s;
  }
  if (word != "manual") return std::nullopt;
  std::vector<std::string> pieces;
  for (const char* protocol : {"https", "http", "socks"}) {
    std::string host = gvariantText(get(schema + "." + protocol, "host").value_or("''"));
    std::string port = gvariantText(get(schema + "." + protocol, "port").value_or("0"));
    if (host.empty() || port.empty() || port == "0") continue;
    addEntry(s, pieces, protocol, hostPort(host, port),
             std::string("gnome ") + protocol + " proxy");
  }
  s.enabled = true;
  s.server = pieces.empty() ? "" : joinSemicolons(pieces) + ";";
  s.bypass = joinSemicolons(gvariantList(get(schema, "ignore-hosts").value_or("[]")));
  return s;
}

// KDE writes "scheme://host port" (a space before the port) or "host:port".
std::string kdeAddress(std::string value) {
  value = std::string(trimSpace(value));
  size_t space = value.rfind(' ');
  if (space != std::string::npos) {
    value = std::string(trimSpace(value.substr(0, space))) + ":" +
            std::string(trimSpace(value.substr(space + 1)));
  }
  return value;
}

std::optional<SystemProxySetting> fromKde() {
  std::string tool = findOnPath("kreadconfig6");
  if (tool.empty()) tool = findOnPath("kreadconfig5");
  if (tool.empty()) return std::nullopt;
  auto get = [&](const std::string& key) {
    return runTool({tool, "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key})
        .value_or("");
  };
  // 1 manual, 2 auto-configuration script, 3 detected automatically; 0 none and 4 "use the
  // environment" leave it to the variables.
  const std::string type = get("ProxyType");
  SystemProxySetting s;
  s.source = "kde";
  if (type == "2" || type == "3") {
    s.autoConfigURL = get("Proxy Config Script");
    return s;
  }
  if (type != "1") return std::nullopt;
  std::vector<std::string> pieces;
  for (auto [protocol, key] : {std::pair{"https", "httpsProxy"}, std::pair{"http", "httpProxy"},
                               std::pair{"socks", "socksProxy"}}) {
    std::string address = kdeAddress(get(key));
    if (!address.empty()) addEntry(s, pieces, protocol, address, std::string("kde ") + key);
  }
  s.enabled = true;
  s.server = pieces.empty() ? "" : joinSemicolons(pieces) + ";";
  std::string exceptions = get("NoProxyFor");
  for (char& c : exceptions) {
    if (c == ',') c = ';';
  }
  s.bypass = exceptions;
  return s;
}

// The lower-case variable, else the upper-case one.
std::string variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v && !trimSpace(v).empty()) return std::string(trimSpace(v));
  }
  return "";
}

// A proxy variable's URL as an entry of the server text. A ";" in its user information is
// escaped (the user information is percent-decoded later); anywhere else it would start another
// entry, so such a value cannot be read.
std::optional<std::string> variableAddress(std::string value) {
  const size_t sep = value.find("://");
  const size_t from = sep == std::string::npos ? 0 : sep + 3;
  const size_t end = value.find_first_of("/?#", from);
  const size_t at = value.substr(0, end).rfind('@');
  if (at != std::string::npos && at >= from) {
    std::string info;
    for (char c : value.substr(from, at - from))
      info += c == ';' ? std::string("%3B") : std::string(1, c);
    value = value.substr(0, from) + info + value.substr(at);
  }
  if (value.find(';') != std::string::npos) return std::nullopt;
  return value;
}

SystemProxySetting fromEnvironment() {
  SystemProxySetting s;
  std::vector<std::string> pieces;
  // The entry "*" serves everything; the variable's scheme (socks5:// and so on) says what.
  for (auto [protocol, lower, upper] : {std::tuple{"https", "https_proxy", "HTTPS_PROXY"},
                                        std::tuple{"http", "http_proxy", "HTTP_PROXY"},
                                        std::tuple{"*", "all_proxy", "ALL_PROXY"}}) {
    std::string value = variable(lower, upper);
    if (value.empty()) continue;
    if (auto address = variableAddress(value)) {
      pieces.push_back(std::string(protocol) + "=" + *address);
    } else {
      s.unreadable.emplace_back(lower, value);
    }
  }
  if (pieces.empty() && s.unreadable.empty()) return s;
  s.source = "environment";
  if (pieces.empty()) return s;
  s.enabled = true;
  // The trailing ";" keeps even a single address in the per-protocol form.
  s.server = joinSemicolons(pieces) + ";";
  std::string exceptions = variable("no_proxy", "NO_PROXY");
  for (char& c : exceptions) {
    if (c == ',') c = ';';
  }
  s.bypass = exceptions;
  return s;
}

}  // namespace

SystemProxySetting readSystemProxySetting() {
  if (auto s = fromGnome()) return *s;
  if (auto s = fromKde()) return *s;
  return fromEnvironment();
}

}  // namespace quenvar
