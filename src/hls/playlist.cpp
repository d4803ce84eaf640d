#include "hls/playlist.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "base/strings.hpp"
#include "network/url.hpp"

namespace quenvar {

namespace {

// The lines of a playlist, split at line feeds, one at a time; a line keeps any other white
// space. A playlist may hold millions of lines, so they are never collected.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text), done_(false) {}
  bool next(std::string_view& line) {
    if (done_) return false;
    const size_t end = rest_.find('\n');
    line = rest_.substr(0, end);
    if (end == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(end + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_;
};

Error lineTooLong() {
  return Error::fatal("playlist line too long");
}

// A whole decimal number; none for anything else.
std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "length[@offset]" of a byte range; the offset is -1 when not written. False when malformed.
bool parseByteRange(std::string_view text, int64_t& length, int64_t& offset) {
  const size_t at = text.find('@');
  auto n = parseDecimal(text.substr(0, at));
  if (!n || *n <= 0) return false;
  length = *n;
  offset = -1;
  if (at != std::string_view::npos) {
    auto o = parseDecimal(text.substr(at + 1));
    if (!o || *o < 0) return false;
    offset = *o;
  }
  return true;
}

bool rangeFits(int64_t offset, int64_t length) {
  return offset <= std::numeric_limits<int64_t>::max() - length;
}

Error badByteRange(std::string_view range, std::string_view why = "") {
  return Error::fatal("bad byte range in playlist: " + std::string(range) +
                      (why.empty() ? "" : " " + std::string(why)));
}

// The scheme of a URI reference (RFC 3986: a letter, then letters, digits, "+", "-" or ".",
// then ":"); empty for a relative reference.
std::string_view schemeOf(std::string_view ref) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (ref.empty() || !letter(ref[0])) return {};
  for (size_t i = 1; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == ':') return ref.substr(0, i);
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// None for a reference that, as far as its text shows, resolves against the http or https
// playlist URL `base` to an http or https link: a relative one keeps the playlist's scheme.
// Resolving every one of millions of segment URIs here would take minutes; the segment is
// resolved, and checked again, when it is fetched.
Error webReference(const std::string& base, std::string_view ref) {
  const std::string_view scheme = schemeOf(ref);
  if (scheme.empty() || equalFold(scheme, "http") || equalFold(scheme, "https")) return Error();
  return httpOnly(resolve(base, std::string(ref)));
}

// The tag line without a carriage return that CR LF line ends leave behind.
std::string_view withoutCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The URI of the separate audio rendition of `group`: the DEFAULT=YES one with a URI, else
// the first with a URI; "" when the group's audio is inside the video segments.
Error audioRendition(std::string_view text, const std::string& group, const std::string& base,
                     std::string& out) {
  static constexpr std::string_view kMedia = "#EXT-X-MEDIA:";
  out.clear();
  Lines lines(text);
  for (std::string_view raw; lines.next(raw);) {
    std::string_view line = withoutCR(raw);
    if (!startsWith(line, kMedia)) continue;
    if (line.size() > kMaxPlaylistLine) return lineTooLong();
    Attrs a = attrs(line.substr(kMedia.size()));
    if (a["TYPE"] != "AUDIO" || a["GROUP-ID"] != group || a["URI"].empty()) continue;
    if (a["DEFAULT"] == "YES") {
      out = resolve(base, a["URI"]);
      return Error();
    }
    if (out.empty()) out = resolve(base, a["URI"]);
  }
  return Error();
}

// A master playlist's variant: its bandwidth, audio group and URI line.
struct Variant {
  int64_t bandwidth = 0;
  std::string group;
  std::string_view uri;
};

}  // namespace

Attrs attrs(std::string_view text) {
  static const RE2 pattern("([A-Z0-9-]+)=(\"[^\"]*\"|[^,]*)");
  Attrs out;
  re2::StringPiece rest(text.data(), text.size());
  std::string name, value;
  while (RE2::FindAndConsume(&rest, pattern, &name, &value)) {
    size_t from = value.find_first_not_of('"');
    if (from == std::string::npos) {
      value.clear();
    } else {
      value = value.substr(from, value.find_last_not_of('"') - from + 1);
    }
    out[name] = value;
  }
  return out;
}

std::string resolve(const std::string& base, const std::string& ref) {
  auto url = resolveURL(base, ref);
  return url ? *url : ref;
}

std::string decodeIV(std::string_view text) {
  if (startsWith(text, "0x")) text.remove_prefix(2);
  if (startsWith(text, "0X")) text.remove_prefix(2);
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

Error httpOnly(const std::string& url) {
  const size_t colon = url.find(':');
  const std::string scheme = toLowerASCII(url.substr(0, colon == std::string::npos ? 0 : colon));
  if (scheme == "http" || scheme == "https") return Error();
  return Error::fatal("not an http or https link: " + url);
}

bool isMasterPlaylist(std::string_view text) {
  return text.find("#EXT-X-STREAM-INF") != std::string_view::npos;
}

Error chooseVariant(std::string_view text, const std::string& base, VariantChoice& out) {
  static constexpr std::string_view kStreamInf = "#EXT-X-STREAM-INF";
  // A variant takes the next line that holds a URI, which may lie beyond the next tag: every
  // variant still waiting when a URI line comes takes it. Those waiting all come after the
  // variants already complete, so the first of the best of them is enough to keep.
  std::optional<Variant> best, waiting;
  Lines lines(text);
  for (std::string_view raw; lines.next(raw);) {
    // CR LF line ends would otherwise leave a carriage return in the last attribute's value,
    // and a BANDWIDTH written last would read as 0.
    std::string_view line = withoutCR(raw);
    if (startsWith(line, kStreamInf)) {
      if (line.size() > kMaxPlaylistLine) return lineTooLong();
      Attrs a = attrs(line.substr(kStreamInf.size()));
      const int64_t bandwidth = parseDecimal(a["BANDWIDTH"]).value_or(0);
      if (!waiting || bandwidth > waiting->bandwidth) waiting = Variant{bandwidth, a["AUDIO"], {}};
      continue;
    }
    std::string_view uri = trimSpace(raw);
    if (uri.empty() || uri.front() == '#' || !waiting) continue;
    if (uri.size() > kMaxPlaylistLine) return lineTooLong();
    if (!best || waiting->bandwidth > best->bandwidth) {
      best = std::move(waiting);
      best->uri = uri;
    }
    waiting.reset();
  }
  if (!best) return Error::fatal("no playable stream in playlist");
  out.url = resolve(base, std::string(best->uri));
  out.audioURL.clear();
  if (!best->group.empty()) {
    if (Error err = audioRendition(text, best->group, base, out.audioURL)) return err;
  }
  if (Error err = httpOnly(out.url)) return err;
  if (!out.audioURL.empty()) return httpOnly(out.audioURL);
  return Error();
}

template <class T>
const T* MediaPlaylist::find(const Sparse<T>& values, size_t i) {
  auto it = std::lower_bound(values.begin(), values.end(), i,
                             [](const auto& entry, size_t index) { return entry.first < index; });
  return it != values.end() && it->first == i ? &it->second : nullptr;
}

const MediaPlaylist::Run& MediaPlaylist::runOf(size_t i) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), i,
                             [](size_t segment, const Run& run) { return segment < run.first; });
  return *(it - 1);
}

Error MediaPlaylist::segment(size_t i, MediaSegment& out) const {
  out = MediaSegment{};
  out.url = resolve(base_, std::string(uris_[i]));
  if (Error err = httpOnly(out.url)) return err;
  out.idx = static_cast<int>(i);
  const Run& run = runOf(i);
  if (run.key >= 0) {
    const auto key = static_cast<size_t>(run.key);
    out.keyURI = resolve(base_, std::string(keyURIs_[key]));
    if (Error err = httpOnly(out.keyURI)) return err;
    if (const std::string* iv = find(keyIVs_, key)) {
      out.iv = *iv;
    } else {
      // The IV of a key without one is the segment's media sequence number.
      auto from = std::upper_bound(sequences_.begin(), sequences_.end(), i,
                                   [](size_t index, const auto& s) { return index < s.first; });
      const int64_t sequence = from == sequences_.begin() ? 0 : (from - 1)->second;
      const uint64_t number = static_cast<uint64_t>(sequence) + static_cast<uint64_t>(i);
      out.iv.assign(16, '\0');
      for (int b = 0; b < 8; ++b) out.iv[15 - b] = static_cast<char>(number >> (8 * b));
    }
  }
  if (const Span* range = find(ranges_, i)) {
    out.offset = range->offset;
    out.length = range->length;
  }
  return Error();
}

Error MediaPlaylist::initSection(size_t k, InitSection& out) const {
  out = InitSection{};
  out.url = resolve(base_, std::string(initURIs_[k]));
  if (const Span* span = find(initSpans_, k)) {
    out.offset = span->offset;
    out.length = span->length;
  }
  return httpOnly(out.url);
}

Error parseMediaPlaylist(std::string_view text, const std::string& base, MediaPlaylist& out) {
  using Span = MediaPlaylist::Span;
  out = MediaPlaylist{};
  out.base_ = base;
  if (text.find("#EXT-X-ENDLIST") == std::string_view::npos) {
    return Error::fatal("live streams are not supported");
  }
  // The URIs with their line feeds fit in the text's length; reserved at once, they are never
  // copied into a larger buffer while the text is held too.
  out.uris_.reserve(text.size());
  int64_t sequence = 0;
  // The key and the initialisation section in force: the index of the one recorded, or, when
  // `...Changed`, the one its tag names, recorded when a segment first follows it.
  int32_t key = -1, init = -1;
  bool keyChanged = false, initChanged = false;
  std::string keyURI, iv, initURI;
  Span initSpan;
  auto recordedIV = [&](int32_t k) {
    const std::string* found = MediaPlaylist::find(out.keyIVs_, static_cast<size_t>(k));
    return found ? *found : std::string();
  };
  auto recordedSpan = [&](int32_t k) {
    const Span* found = MediaPlaylist::find(out.initSpans_, static_cast<size_t>(k));
    return found ? *found : Span{};
  };
  // A pending #EXT-X-BYTERANGE for the next segment, and the segment before: a range without
  // an offset continues that segment's range of the same URI.
  std::string_view rangeText;
  int64_t rangeLength = -1, rangeOffset = -1;
  std::string_view lastURI;
  int64_t lastEnd = -1;  // -1: the segment before was no range
  Lines lines(text);
  for (std::string_view raw; lines.next(raw);) {
    std::string_view line = trimSpace(raw);
    const bool uri = !line.empty() && line.front() != '#';
    if (!uri && !startsWith(line, "#EXT-X-")) continue;
    const bool read = uri || startsWith(line, "#EXT-X-KEY:") || startsWith(line, "#EXT-X-MAP:") ||
                      startsWith(line, "#EXT-X-BYTERANGE:");
    if (line.size() > kMaxPlaylistLine) {
      if (read) return lineTooLong();
      continue;  // a tag that is not read may be as long as it likes
    }
    if (startsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
      sequence = parseDecimal(line.substr(22)).value_or(0);
    } else if (startsWith(line, "#EXT-X-KEY:")) {
      Attrs a = attrs(line.substr(11));
      const std::string& method = a["METHOD"];
      if (method == "NONE") {
        key = -1;
        keyChanged = false;
      } else if (method == "AES-128") {
        std::string newIV = a["IV"].empty() ? "" : decodeIV(a["IV"]);
        const bool same = keyChanged ? a["URI"] == keyURI && newIV == iv
                                     : key >= 0 && out.keyURIs_[size_t(key)] == a["URI"] &&
                                           recordedIV(key) == newIV;
        if (!same) {
          keyURI = a["URI"];
          iv = std::move(newIV);
          keyChanged = true;
        }
      } else {
        return Error::fatal("this stream uses DRM/unsupported encryption (" + method + ")");
      }
    } else if (startsWith(line, "#EXT-X-MAP:")) {
      Attrs a = attrs(line.substr(11));
      Span span;
      if (!a["BYTERANGE"].empty()) {
        if (!parseByteRange(a["BYTERANGE"], span.length, span.offset) ||
            !rangeFits(std::max<int64_t>(span.offset, 0), span.length)) {
          return badByteRange(a["BYTERANGE"]);
        }
        span.offset = std::max<int64_t>(span.offset, 0);
      }
      auto equal = [&](std::string_view u, const Span& s) {
        return u == a["URI"] && s.offset == span.offset && s.length == span.length;
      };
      const bool same = initChanged
                            ? equal(initURI, initSpan)
                            : init >= 0 && equal(out.initURIs_[size_t(init)], recordedSpan(init));
      if (!same) {
        initURI = a["URI"];
        initSpan = span;
        initChanged = true;
      }
    } else if (startsWith(line, "#EXT-X-BYTERANGE:")) {
      rangeText = line;
      if (!parseByteRange(line.substr(17), rangeLength, rangeOffset)) return badByteRange(line);
    } else if (uri) {
      // A URI line is a segment, whether or not an #EXTINF gave its duration.
      const auto idx = static_cast<uint32_t>(out.uris_.size());
      if (Error err = webReference(base, line)) return err;
      if (keyChanged) {
        if (Error err = webReference(base, keyURI)) return err;
        key = static_cast<int32_t>(out.keyURIs_.size());
        out.keyURIs_.push(keyURI);
        if (!iv.empty()) out.keyIVs_.emplace_back(key, iv);
        keyChanged = false;
      }
      if (initChanged) {
        if (Error err = webReference(base, initURI)) return err;
        init = static_cast<int32_t>(out.initURIs_.size());
        out.initURIs_.push(initURI);
        if (initSpan.length >= 0) out.initSpans_.emplace_back(init, initSpan);
        initChanged = false;
      }
      if (out.runs_.empty() || out.runs_.back().key != key || out.runs_.back().init != init) {
        out.runs_.push_back(MediaPlaylist::Run{idx, key, init});
      }
      if (out.sequences_.empty() ? sequence != 0 : out.sequences_.back().second != sequence) {
        out.sequences_.emplace_back(idx, sequence);
      }
      if (rangeLength > 0) {
        int64_t offset = rangeOffset;
        if (offset < 0) {
          if (lastEnd < 0 || lastURI != line) {
            return badByteRange(rangeText, "follows no range of the same file");
          }
          offset = lastEnd;
        }
        if (!rangeFits(offset, rangeLength)) return badByteRange(rangeText);
        out.ranges_.emplace_back(idx, Span{offset, rangeLength});
        lastEnd = offset + rangeLength;
        rangeLength = rangeOffset = -1;
      } else {
        lastEnd = -1;
      }
      lastURI = line;
      out.uris_.push(line);
    }
  }
  if (out.uris_.size() == 0) return Error::fatal("playlist has no segments");
  return Error();
}

}  // namespace quenvar
