#include "transfer/naming.hpp"

#include <curl/curl.h>
#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "base/path.hpp"

namespace quenvar {

namespace {

constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxExtensionBytes = 12;  // dot included
constexpr std::string_view kFallbackName = "download";

// Byte-wise matching, so that names which are not valid UTF-8 are matched literally.
RE2::Options latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

std::string_view view(const re2::StringPiece& piece) {
  return {piece.data(), piece.size()};
}

// Length of the well-formed UTF-8 sequence at the start of `s` (no overlong forms, surrogates
// or code points above U+10FFFF); 0 when there is none.
size_t sequenceLength(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char first = at(0);
  if (first < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (first >= 0xc2 && first <= 0xdf) {
    length = 2;
  } else if (first >= 0xe0 && first <= 0xef) {
    length = 3;
    if (first == 0xe0) low = 0xa0;
    if (first == 0xed) high = 0x9f;
  } else if (first >= 0xf0 && first <= 0xf4) {
    length = 4;
    if (first == 0xf0) low = 0x90;
    if (first == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < length || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((at(i) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// Length of the longest prefix of `s` of at most `limit` bytes that is valid UTF-8.
size_t validPrefix(std::string_view s, size_t limit) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t length = sequenceLength(s.substr(pos));
    if (length == 0 || pos + length > limit) break;
    pos += length;
  }
  return pos;
}

bool validUTF8(std::string_view s) {
  return validPrefix(s, s.size()) == s.size();
}

// Removes ASCII and Unicode white space from both ends.
std::string_view trimWhiteSpace(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {" ",
                                                 "\t",
                                                 "\n",
                                                 "\v",
                                                 "\f",
                                                 "\r",
                                                 "\xc2\x85",
                                                 "\xc2\xa0",
                                                 "\xe1\x9a\x80",
                                                 "\xe2\x80\x80",
                                                 "\xe2\x80\x81",
                                                 "\xe2\x80\x82",
                                                 "\xe2\x80\x83",
                                                 "\xe2\x80\x84",
                                                 "\xe2\x80\x85",
                                                 "\xe2\x80\x86",
                                                 "\xe2\x80\x87",
                                                 "\xe2\x80\x88",
                                                 "\xe2\x80\x89",
                                                 "\xe2\x80\x8a",
                                                 "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9",
                                                 "\xe2\x80\xaf",
                                                 "\xe2\x81\x9f",
                                                 "\xe3\x80\x80"};
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view space : kSpaces) {
      if (s.starts_with(space)) s.remove_prefix(space.size()), trimmed = true;
      if (s.ends_with(space)) s.remove_suffix(space.size()), trimmed = true;
    }
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Plus { literal, blank };
enum class BadEscape { fail, keep };

// Decodes %XX escapes. A "%" without two hex digits fails the decoding, or with
// BadEscape::keep stays as it is.
std::optional<std::string> percentDecode(std::string_view s, Plus plus,
                                         BadEscape bad = BadEscape::fail) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int high = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int low = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
      if (bad == BadEscape::fail) return std::nullopt;
    }
    out += (c == '+' && plus == Plus::blank) ? ' ' : c;
  }
  return out;
}

// The last element of a slash-separated path, trailing slashes ignored: "/dir/" gives "dir",
// "" gives "." and "/" gives "/".
std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Removes trailing dots and blanks, falls back to "download" and shields device names.
std::string tidy(std::string name) {
  static const RE2 device(R"((?i)^(con|prn|aux|nul|com[0-9]|lpt[0-9])(\.|$))", latin1());
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return std::string(kFallbackName);
  if (RE2::PartialMatch(name, device)) name = "_" + name;
  return name;
}

// Cuts a long name to the byte limit at a UTF-8 boundary, keeping a short extension.
std::string shorten(std::string_view name) {
  std::string_view extension;
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.size() - dot <= kMaxExtensionBytes) {
    extension = name.substr(dot);
  }
  size_t keep = validPrefix(name, kMaxNameBytes - extension.size());
  // A name that is not UTF-8 from its first byte keeps no prefix at all.
  std::string stem = keep == 0 ? std::string(kFallbackName) : std::string(name.substr(0, keep));
  return stem.append(extension);
}

// --- Content-Disposition (RFC 2183 syntax, RFC 2231 extended and continued values) ---

bool isTokenChar(char c) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?=";
  return c > ' ' && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

class DispositionParser {
 public:
  explicit DispositionParser(std::string_view text) : rest_(text) {}

  // The parameters by lower-cased name; nullopt when the value breaks the syntax.
  std::optional<std::map<std::string, std::string>> parse() {
    skipBlanks();
    if (token().empty()) return std::nullopt;
    if (consume('/') && token().empty()) return std::nullopt;
    std::map<std::string, std::string> params;
    for (;;) {
      skipBlanks();
      if (rest_.empty()) return params;
      if (!consume(';')) return std::nullopt;
      skipBlanks();
      if (rest_.empty()) return params;  // a trailing ";" is tolerated
      std::string name(token());
      if (name.empty()) return std::nullopt;
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      skipBlanks();
      if (!consume('=')) return std::nullopt;
      skipBlanks();
      auto value = rest_.starts_with('"') ? quoted() : nonEmptyToken();
      if (!value) return std::nullopt;
      // Repeating a parameter with another value makes the header ambiguous.
      auto [it, added] = params.emplace(std::move(name), *value);
      if (!added && it->second != *value) return std::nullopt;
    }
  }

 private:
  void skipBlanks() {
    while (!rest_.empty() && (rest_.front() == ' ' || rest_.front() == '\t'))
      rest_.remove_prefix(1);
  }

  bool consume(char c) {
    if (!rest_.starts_with(c)) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::string_view token() {
    size_t length = 0;
    while (length < rest_.size() && isTokenChar(rest_[length])) ++length;
    std::string_view found = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return found;
  }

  std::optional<std::string> nonEmptyToken() {
    std::string_view found = token();
    if (found.empty()) return std::nullopt;
    return std::string(found);
  }

  // A quoted string; a backslash quotes the character after it (a quoted pair), whatever it is.
  std::optional<std::string> quoted() {
    std::string out;
    for (size_t i = 1; i < rest_.size(); ++i) {
      char c = rest_[i];
      if (c == '"') {
        rest_.remove_prefix(i + 1);
        return out;
      }
      if (c == '\r' || c == '\n') return std::nullopt;
      if (c == '\\' && i + 1 < rest_.size()) {
        c = rest_[++i];
        if (c == '\r' || c == '\n') return std::nullopt;
      }
      out += c;
    }
    return std::nullopt;  // no closing quote
  }

  std::string_view rest_;
};

// An extended value charset'language'pct-encoded, for the charsets UTF-8 and US-ASCII.
std::optional<std::string> decodeExtended(std::string_view value) {
  size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset(value.substr(0, first));
  for (char& c : charset) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(value.substr(second + 1), Plus::literal);
}

// filename*0, filename*1*, ... joined; the first encoded section carries the charset.
std::optional<std::string> joinSections(const std::map<std::string, std::string>& params) {
  std::string joined;
  size_t n = 0;
  for (;; ++n) {
    std::string key = "filename*" + std::to_string(n);
    if (auto plain = params.find(key); plain != params.end()) {
      joined += plain->second;
      continue;
    }
    auto encoded = params.find(key + "*");
    if (encoded == params.end()) break;
    auto decoded =
        n == 0 ? decodeExtended(encoded->second) : percentDecode(encoded->second, Plus::literal);
    if (!decoded) return std::nullopt;
    joined += *decoded;
  }
  if (n == 0) return std::nullopt;
  return joined;
}

// The file name parameter, a decodable extended form taking precedence over the plain one.
std::optional<std::string> fileNameParam(const std::map<std::string, std::string>& params) {
  std::optional<std::string> extended;
  if (auto it = params.find("filename*"); it != params.end()) extended = decodeExtended(it->second);
  if (!extended) extended = joinSections(params);
  if (extended && validUTF8(*extended)) return extended;
  if (auto it = params.find("filename"); it != params.end()) return it->second;
  return std::nullopt;
}

// --- URLs ---

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> urlPart(CURLU* url, CURLUPart what) {
  char* text = nullptr;
  if (curl_url_get(url, what, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The first value of `key` in a query string; pairs that do not decode are skipped.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    size_t eq = pair.find('=');
    auto name = percentDecode(pair.substr(0, eq), Plus::blank);
    auto value = percentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Plus::blank);
    if (name && value && *name == key) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string sanitizeName(std::string_view text) {
  static const RE2 reserved(R"([<>:"/\\|?*\x00-\x1f])", latin1());
  std::string name(trimWhiteSpace(text));
  RE2::GlobalReplace(&name, reserved, "_");
  name = tidy(std::move(name));
  if (name.size() <= kMaxNameBytes) return name;
  // The cut may leave a trailing dot or blank, or uncover a device name.
  return tidy(shorten(name));
}

std::string fileNameFromHeader(std::string_view value) {
  if (value.empty()) return "";
  if (auto params = DispositionParser(value).parse()) {
    if (auto name = fileNameParam(*params)) return sanitizeName(*name);
  }
  static const RE2 lenient(R"re((?i)filename\*?=(?:UTF-8'')?"?([^";]+)"?)re", latin1());
  re2::StringPiece group;
  if (!RE2::PartialMatch(view(value), lenient, &group)) return "";
  std::string_view raw = trimWhiteSpace(view(group));
  auto decoded = percentDecode(raw, Plus::literal);
  return sanitizeName(decoded && validUTF8(*decoded) ? std::string_view(*decoded) : raw);
}

std::string fileNameFromURL(std::string_view url) {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  // curl reads a C string, so an embedded NUL would silently cut the address.
  if (!handle || url.find('\0') != std::string_view::npos) return std::string(kFallbackName);
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME | CURLU_ALLOW_SPACE;
  if (curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), flags) != CURLUE_OK) {
    return std::string(kFallbackName);
  }

  if (auto query = urlPart(handle.get(), CURLUPART_QUERY)) {
    for (std::string_view key : {"filename", "file", "name"}) {
      auto value = queryValue(*query, key);
      if (value && value->find('.') != std::string::npos) return sanitizeName(lastElement(*value));
    }
  }

  // Servers and pages often escape an already escaped name, so the path is decoded twice.
  std::string path = *percentDecode(urlPart(handle.get(), CURLUPART_PATH).value_or(""),
                                    Plus::literal, BadEscape::keep);
  if (auto twice = percentDecode(path, Plus::literal)) path = std::move(*twice);
  std::string_view last = lastElement(path);
  if (!last.empty() && last != "." && last != "/") return sanitizeName(last);

  std::string host = urlPart(handle.get(), CURLUPART_HOST).value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view name(host);
  if (name.starts_with("www.")) name.remove_prefix(4);
  return name.empty() ? std::string(kFallbackName) : sanitizeName(name);
}

size_t extensionDot(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return dot;
  return name.find_first_of("/\\", dot) == std::string_view::npos ? dot : std::string_view::npos;
}

bool pathTaken(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(fsPath(path), ec));
}

}  // namespace quenvar
