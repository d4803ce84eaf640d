#include "api/link_lines.hpp"

#include <re2/re2.h>

#include <unordered_set>

#include "api/url_patterns.hpp"
#include "base/strings.hpp"

namespace quenvar {

namespace {

// The slash after the host is required: example.com:8080/a matches, a bare example.com does not.
const RE2& hostFirst() {
  static const RE2 re(
      R"(^(?:localhost|[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+|\[[0-9A-Fa-f:.]+\])(?::[0-9]{1,5})?/)");
  return re;
}

const RE2& otherScheme() {
  static const RE2 re(R"(^[A-Za-z][A-Za-z0-9+.-]*://)");
  return re;
}

// `line` cut to at most `most` bytes, before a character rather than inside one.
std::string_view cutAtCharacter(std::string_view line, size_t most) {
  // Past this return line[most] exists. It is the first byte cut off, and a UTF-8 continuation
  // byte there (10xxxxxx) moves the cut back.
  if (line.size() <= most) return line;
  while (most > 0 && (static_cast<unsigned char>(line[most]) & 0xC0) == 0x80) --most;
  return line.substr(0, most);
}

}  // namespace

LinkLines readLinkLines(std::string_view text) {
  LinkLines out;
  std::unordered_set<std::string> seen;
  size_t bytes = 0;
  auto take = [&](std::vector<std::string> urls) {
    for (auto& url : urls) {
      // The byte total is tested before a URL is added, so the last one may pass kMaxURLBytes.
      if (out.urls.size() == kMaxURLs || bytes >= kMaxURLBytes) return;
      if (!seen.insert(url).second) continue;
      bytes += url.size();
      out.urls.push_back(std::move(url));
    }
  };
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    auto urls = extractURLs(line);
    re2::StringPiece piece(line.data(), line.size());
    if (urls.empty() && RE2::PartialMatch(piece, hostFirst())) {
      urls = extractURLs("http://" + std::string(line));
    }
    if (!urls.empty()) {
      take(std::move(urls));
      continue;
    }
    // A full list skips the line but not the rest of the text, which may still hold URLs.
    if (out.rejected.size() == kMaxRejectedLines) continue;
    out.rejected.push_back({std::string(cutAtCharacter(line, kMaxRejectedLineBytes)),
                            RE2::PartialMatch(piece, otherScheme()) ? "scheme" : "notLink"});
  }
  return out;
}

}  // namespace quenvar
