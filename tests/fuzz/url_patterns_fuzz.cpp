// Feeds arbitrary bytes to the pattern expansion and the URL extraction and aborts when a
// result breaks their contract. Short inputs are also expanded by a plain recursive reading of
// the expansion rules, which copies the whole string at every step, and the two must agree.

#include <re2/re2.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/url_patterns.hpp"

namespace {

std::vector<std::string> reference(const std::string& text, size_t limit) {
  static const RE2 range(R"(\[([0-9]+|[a-zA-Z])-([0-9]+|[a-zA-Z])\])");
  re2::StringPiece groups[3];
  if (!range.Match(text, 0, text.size(), RE2::UNANCHORED, groups, 3)) return {text};
  std::string low = groups[1].as_string();
  std::string high = groups[2].as_string();
  size_t start = groups[0].data() - text.data();
  size_t end = start + groups[0].size();

  int64_t first = 0;
  int64_t last = 0;
  int width = 0;
  bool letters = false;
  if (std::from_chars(low.data(), low.data() + low.size(), first).ec == std::errc()) {
    if (std::from_chars(high.data(), high.data() + high.size(), last).ec != std::errc() ||
        last < first || last - first > 100000) {
      return {text};
    }
    if (low.size() > 1 && low[0] == '0') width = static_cast<int>(low.size());
  } else {
    if (low.size() != 1 || high.size() != 1 || high[0] < low[0]) return {text};
    first = low[0];
    last = high[0];
    letters = true;
  }

  std::vector<std::string> out;
  for (int64_t v = first;; ++v) {
    std::string piece(1, static_cast<char>(v));
    if (!letters) {
      char buf[128];
      std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
      piece = buf;
    }
    for (auto& s : reference(text.substr(0, start) + piece + text.substr(end), limit)) {
      out.push_back(std::move(s));
    }
    if (out.size() >= limit) {
      out.resize(limit);
      return out;
    }
    if (v == last) return out;
  }
}

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

void checkExpansion(std::string_view input) {
  auto all = quenvar::expandPattern(input, quenvar::kMaxExpansion);
  if (all.empty() || all.size() > quenvar::kMaxExpansion) std::abort();
  if (input.find('[') == std::string_view::npos && (all.size() != 1 || all[0] != input)) {
    std::abort();
  }
  if (input.size() > 256) return;
  constexpr size_t kLimit = 64;
  auto want = reference(std::string(input), kLimit);
  if (quenvar::expandPattern(input, kLimit) != want) std::abort();
  // A larger limit only adds strings at the end.
  for (size_t i = 0; i < want.size(); ++i) {
    if (i >= all.size() || all[i] != want[i]) std::abort();
  }
}

void checkExtraction(std::string_view input) {
  auto urls = quenvar::extractURLs(input);
  // Every URL found expands to at most the limit, and every match begins at an "http".
  size_t found = count(input, "http://") + count(input, "https://");
  if (urls.size() > found * quenvar::kMaxExpansion) std::abort();
  std::unordered_set<std::string_view> seen;
  for (const auto& url : urls) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) std::abort();
    if (url.find_first_of(" \t\n\f\r\"'<>") != std::string::npos) std::abort();
    if (std::string_view(".,;)]}").find(url.back()) != std::string_view::npos) std::abort();
    if (!seen.insert(url).second) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkExpansion(input);
  // Each URL may expand 5,000-fold; beyond a few KiB a text only repeats what this covers,
  // at a cost in memory that hides everything else.
  checkExtraction(input.substr(0, 4096));
  return 0;
}
