#include "api/url_patterns.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quenvar {

namespace {

// A range pattern "[low-high]": a decimal number or one ASCII letter at each end.
const RE2& rangePattern() {
  static const RE2 re(R"(\[([0-9]+|[a-zA-Z])-([0-9]+|[a-zA-Z])\])");
  return re;
}

// Latin-1, so that a byte that is not valid UTF-8 stays inside a URL like any other byte
// outside ASCII instead of ending it.
const RE2& urlPattern() {
  static const RE2 re(R"(https?://[^\s"'<>\x60]+)", RE2::Latin1);
  return re;
}

constexpr int64_t kMaxSteps = 100000;
constexpr std::string_view kTrailing = ".,;)]}";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- Ranges ----

// A decimal 64-bit value; any number of leading zeros is allowed.
std::optional<int64_t> readDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (!isDigit(c) || value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

struct Range {
  int64_t first = 0;  // values, or byte codes for a letter range
  int64_t last = 0;
  size_t width = 0;  // decimal values are left-padded with zeros to this width
  bool letters = false;

  std::string piece(int64_t value) const {
    if (letters) return std::string(1, static_cast<char>(value));
    std::string digits = std::to_string(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
  }
};

// The range the two ends of a pattern describe; none when it is reversed, too long, or mixes
// a number with a letter.
std::optional<Range> readRange(std::string_view low, std::string_view high) {
  if (auto first = readDecimal(low)) {
    auto last = readDecimal(high);
    if (!last || *last < *first || *last - *first > kMaxSteps) return std::nullopt;
    size_t width = low.size() >= 2 && low[0] == '0' ? low.size() : 0;
    return Range{*first, *last, width, false};
  }
  if (low.size() != 1 || high.size() != 1) return std::nullopt;
  auto first = static_cast<unsigned char>(low[0]);
  auto last = static_cast<unsigned char>(high[0]);
  if (last < first) return std::nullopt;
  return Range{first, last, 0, true};
}

// How far the bytes after a "[" have got through the range pattern.
enum class Phase : uint8_t {
  None,
  Open,
  LowDigits,
  LowLetter,
  Dash,
  HighDigits,
  HighLetter,
  Closed
};

// The same language as rangePattern(), one byte at a time; "[" is handled by the caller.
Phase advance(Phase phase, char c) {
  switch (phase) {
    case Phase::Open:
      return isDigit(c) ? Phase::LowDigits : isLetter(c) ? Phase::LowLetter : Phase::None;
    case Phase::LowDigits:
      return isDigit(c) ? Phase::LowDigits : c == '-' ? Phase::Dash : Phase::None;
    case Phase::LowLetter:
      return c == '-' ? Phase::Dash : Phase::None;
    case Phase::Dash:
      return isDigit(c) ? Phase::HighDigits : isLetter(c) ? Phase::HighLetter : Phase::None;
    case Phase::HighDigits:
      return isDigit(c) ? Phase::HighDigits : c == ']' ? Phase::Closed : Phase::None;
    case Phase::HighLetter:
      return c == ']' ? Phase::Closed : Phase::None;
    default:
      return Phase::None;
  }
}

// The last "[" of a text and how far the bytes after it have got; phase None when no "[" can
// still begin a range there.
struct Tail {
  size_t open = 0;
  Phase phase = Phase::None;
};

// Walks the expansion tree depth first without recursion. The string of a node is `built_`
// followed by text_[k, end): everything left of the last substitution is built, everything
// right of it is still the original text, so a step costs what it changes rather than the
// length of the string.
//
// A substituted piece can complete a range that began left of it ("[1-[2-3]]" gives "[1-2]"
// and then "1", "2"). Only the last "[" before the piece can begin such a range, so its
// progress (`tail_`) is tracked as bytes are built; every other range lies wholly in the
// original text and is found there by rangePattern().
class Expander {
 public:
  Expander(std::string_view text, size_t limit, size_t maxBytes)
      : text_(text), limit_(limit), maxBytes_(maxBytes) {}

  std::vector<std::string> run() {
    visit(0);
    while (out_.size() < limit_ && bytes_ < maxBytes_ && !frames_.empty()) {
      Frame& f = frames_.back();
      if (f.left == 0) {  // done; kept only to put back what its pieces overwrote
        built_.resize(f.base);
        built_ += f.undo;
        dropBrackets(f.base);
        brackets_.push_back({f.base, f.baseTail});
        frames_.pop_back();
        continue;
      }
      std::string piece = f.range.piece(f.next);
      size_t base = f.base;
      size_t resume = f.resume;
      Tail baseTail = f.baseTail;
      if (--f.left > 0) {
        ++f.next;
      } else {
        // The last piece. Once no frame has values left, built_ is never restored again;
        // otherwise a frame whose pieces overwrote built bytes stays to restore them.
        if (--pending_ == 0) {
          frames_.clear();
        } else if (f.undo.empty()) {
          frames_.pop_back();
        }
      }
      built_.resize(base);
      dropBrackets(base);
      tail_ = baseTail;
      append(piece);
      visit(resume);
    }
    return std::move(out_);
  }

 private:
  struct Frame {
    Range range;
    int64_t next = 0;   // the value substituted next
    int64_t left = 0;   // values not yet substituted
    size_t base = 0;    // where the pieces go in built_
    Tail baseTail;      // the tail of built_[0, base)
    size_t resume = 0;  // where the original text continues after the range
    std::string undo;   // built_[base, …) before the pieces replaced it; empty when none was
  };

  // The leftmost range in text_[k, end), remembered because the pieces of one range all
  // continue from the same place.
  struct Found {
    size_t start = 0;
    size_t end = 0;
    std::optional<Range> range;  // none when there is no range or it is not valid
  };

  // Expands the node built_ + text_[k, end): pushes a frame for its leftmost range, or adds
  // the node to the output when it has none or the range is not valid.
  void visit(size_t k) {
    if (tail_.phase != Phase::None) {
      Phase phase = tail_.phase;
      size_t end = k;
      while (phase != Phase::Closed && phase != Phase::None && end < text_.size()) {
        phase = text_[end] == '[' ? Phase::None : advance(phase, text_[end]);
        ++end;
      }
      if (phase == Phase::Closed) {
        std::string match = built_.substr(tail_.open);
        match.append(text_.substr(k, end - k));
        size_t dash = match.find('-');
        auto range = readRange(std::string_view(match).substr(1, dash - 1),
                               std::string_view(match).substr(dash + 1, match.size() - dash - 2));
        if (!range) return emit(k);
        // brackets_ ends with the "[" that opens this range.
        push(*range, tail_.open, brackets_.back().second, end, built_.substr(tail_.open));
        return;
      }
    }
    const Found& found = findFrom(k);
    if (!found.range) return emit(k);
    append(text_.substr(k, found.start - k));
    push(*found.range, built_.size(), tail_, found.end, {});
  }

  const Found& findFrom(size_t k) {
    auto [it, fresh] = found_.try_emplace(k);
    if (fresh) {
      re2::StringPiece groups[3];
      if (rangePattern().Match(re2::StringPiece(text_.data(), text_.size()), k, text_.size(),
                               RE2::UNANCHORED, groups, 3)) {
        it->second.start = groups[0].data() - text_.data();
        it->second.end = it->second.start + groups[0].size();
        it->second.range = readRange(std::string_view(groups[1].data(), groups[1].size()),
                                     std::string_view(groups[2].data(), groups[2].size()));
      }
    }
    return it->second;
  }

  void push(const Range& range, size_t base, Tail baseTail, size_t resume, std::string undo) {
    frames_.push_back({range, range.first, range.last - range.first + 1, base, baseTail, resume,
                       std::move(undo)});
    ++pending_;
  }

  void emit(size_t k) {
    std::string s;
    s.reserve(built_.size() + text_.size() - k);
    s += built_;
    s.append(text_.substr(k));
    bytes_ += s.size();
    out_.push_back(std::move(s));
  }

  void append(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '[') {
        brackets_.push_back({built_.size(), tail_});
        tail_ = {built_.size(), Phase::Open};
      } else if (tail_.phase != Phase::None) {
        tail_.phase = advance(tail_.phase, c);
      }
      built_ += c;
    }
  }

  // Forgets the "[" bytes at `from` and beyond.
  void dropBrackets(size_t from) {
    while (!brackets_.empty() && brackets_.back().first >= from) brackets_.pop_back();
  }

  std::string_view text_;
  size_t limit_;
  size_t maxBytes_;
  size_t bytes_ = 0;  // in out_
  std::vector<std::string> out_;
  std::vector<Frame> frames_;
  size_t pending_ = 0;  // frames with values left
  std::string built_;
  Tail tail_;
  // Every "[" in built_ with the tail just before it, to resume from when a range that it
  // opens is replaced.
  std::vector<std::pair<size_t, Tail>> brackets_;
  std::unordered_map<size_t, Found> found_;
};

// ---- URL syntax ----
// The checks of Go's net/url Parse for an absolute URL with an authority, which is what users
// paste from browsers: no control bytes before the fragment; a well-formed port; host bytes
// limited to the RFC 3986 reg-name and IP-literal sets, with percent escapes only for bytes
// outside ASCII; well-formed percent escapes in user information, host, path and fragment.
// The query is taken as it is.

bool isHex(char c) {
  return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

enum class Part { Plain, Host, Zone };

bool hostByte(unsigned char c) {
  return c >= 0x80 || isDigit(c) || isLetter(c) ||
         std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

bool validEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      // A host escapes only bytes outside ASCII, and "%25" that begins an IPv6 zone.
      if (part == Part::Host && s[i + 1] < '8' && s.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (part != Part::Plain && !hostByte(s[i])) {
      return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) {
      return false;
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      return validEscapes(host.substr(0, zone), Part::Host) &&
             validEscapes(host.substr(zone, close - zone), Part::Zone) &&
             validEscapes(host.substr(close), Part::Host);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  return validEscapes(host, Part::Host);
}

bool validUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (!isDigit(c) && !isLetter(c) &&
        std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return validEscapes(userinfo, Part::Plain);
}

// `url` begins with a scheme and "//".
bool wellFormedURL(std::string_view url) {
  size_t hash = url.find('#');
  std::string_view main = url.substr(0, hash);
  for (char c : main) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (hash != std::string_view::npos && !validEscapes(url.substr(hash + 1), Part::Plain)) {
    return false;
  }
  std::string_view rest = main.substr(main.find(':') + 1);
  rest = rest.substr(0, rest.find('?'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
      if (!validHost(authority)) return false;
    } else if (!validHost(authority.substr(at + 1)) || !validUserinfo(authority.substr(0, at))) {
      return false;
    }
  }
  return validEscapes(rest, Part::Plain);
}

}  // namespace

std::vector<std::string> expandPattern(std::string_view text, size_t limit, size_t maxBytes) {
  return Expander(text, limit, maxBytes).run();
}

std::vector<std::string> extractURLs(std::string_view text) {
  // A deque keeps its elements in place, so `seen` can point into it.
  std::deque<std::string> kept;
  std::unordered_set<std::string_view> seen;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  size_t bytes = 0;
  while (pos < text.size() && kept.size() < kMaxURLs && bytes < kMaxURLBytes &&
         urlPattern().Match(input, pos, input.size(), RE2::UNANCHORED, &match, 1)) {
    pos = match.data() - text.data() + match.size();
    std::string_view url(match.data(), match.size());
    while (kTrailing.find(url.back()) != std::string_view::npos) url.remove_suffix(1);
    for (std::string& candidate : expandPattern(url, kMaxExpansion, kMaxURLBytes - bytes)) {
      if (kept.size() == kMaxURLs || bytes >= kMaxURLBytes) break;
      if (seen.contains(candidate) || !wellFormedURL(candidate)) continue;
      bytes += candidate.size();
      kept.push_back(std::move(candidate));
      seen.insert(kept.back());
    }
  }
  return {std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end())};
}

}  // namespace quenvar
