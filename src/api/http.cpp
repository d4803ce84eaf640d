/*
 * Looks up and changes the fields of request and reply records. Headers are kept as a list of
 * pairs and searched from the front, ignoring letter case, while query parameters are decoded anew
 * at each lookup. Error replies are built through the same header setter.
 */
#include "api/http.hpp"

#include "base/strings.hpp"

namespace quenvar {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space and "%XX" a byte; a malformed escape stays as written.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. A "%4" at the end fails the bounds test above and
      // is copied as it is.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string ApiRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

bool ApiRequest::queryParam(std::string_view name, std::string& value) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // The name is decoded before comparing, so an escaped name matches too. Without "=", the whole
    // pair is the name and the value is empty.
    if (unescapeQuery(pair.substr(0, eq)) != name) continue;
    value = eq == std::string_view::npos ? "" : unescapeQuery(pair.substr(eq + 1));
    return true;
  }
  // The caller's value is left untouched when nothing matches.
  return false;
}

void ApiResponse::set(std::string_view name, std::string value) {
  for (auto& [key, v] : headers) {
    if (equalFold(key, name)) {
      // The entry keeps its place and its first spelling; only the value changes.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string ApiResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

void textError(ApiResponse& res, int status, std::string_view message) {
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another content type for the message.
  res.set("X-Content-Type-Options", "nosniff");
  res.body = std::string(message) + "\n";
}

}  // namespace quenvar
