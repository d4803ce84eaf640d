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

// The lines of a playlist, split at line feeds; a line keeps any other white space.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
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

Error badByteRange(std::string_view line) {
  return Error::fatal("bad byte range in playlist: " + std::string(line));
}

// The tag line without a carriage return that CR LF line ends leave behind.
std::string_view withoutCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The URI of the separate audio rendition of `group`: the DEFAULT=YES one with a URI, else
// the first with a URI; "" when the group's audio is inside the video segments.
std::string audioRendition(const std::vector<std::string_view>& lines, const std::string& group,
                           const std::string& base) {
  static constexpr std::string_view kMedia = "#EXT-X-MEDIA:";
  std::string first;
  for (std::string_view raw : lines) {
    std::string_view line = withoutCR(raw);
    if (!startsWith(line, kMedia)) continue;
    Attrs a = attrs(line.substr(kMedia.size()));
    if (a["TYPE"] != "AUDIO" || a["GROUP-ID"] != group || a["URI"].empty()) continue;
    if (a["DEFAULT"] == "YES") return resolve(base, a["URI"]);
    if (first.empty()) first = resolve(base, a["URI"]);
  }
  return first;
}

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
  const auto lines = splitLines(text);
  bool found = false;
  int64_t best = 0;
  std::string uri, group;
  for (size_t i = 0; i < lines.size(); ++i) {
    // CR LF line ends would otherwise leave a carriage return in the last attribute's value,
    // and a BANDWIDTH written last would read as 0.
    std::string_view line = withoutCR(lines[i]);
    if (!startsWith(line, kStreamInf)) continue;
    // The next line that holds a URI; it may lie beyond the next tag.
    std::string_view next;
    for (size_t j = i + 1; j < lines.size() && next.empty(); ++j) {
      std::string_view candidate = trimSpace(lines[j]);
      if (!candidate.empty() && candidate.front() != '#') next = candidate;
    }
    if (next.empty()) continue;
    Attrs a = attrs(line.substr(kStreamInf.size()));
    const int64_t bandwidth = parseDecimal(a["BANDWIDTH"]).value_or(0);
    if (!found || bandwidth > best) {
      found = true;
      best = bandwidth;
      uri = std::string(next);
      group = a["AUDIO"];
    }
  }
  if (!found) return Error::fatal("no playable stream in playlist");
  out.url = resolve(base, uri);
  out.audioURL = group.empty() ? "" : audioRendition(lines, group, base);
  if (Error err = httpOnly(out.url)) return err;
  if (!out.audioURL.empty()) return httpOnly(out.audioURL);
  return Error();
}

Error parseMediaPlaylist(std::string_view text, const std::string& base, MediaPlaylist& out) {
  out = MediaPlaylist{};
  if (text.find("#EXT-X-ENDLIST") == std::string_view::npos) {
    return Error::fatal("live streams are not supported");
  }
  int64_t sequence = 0;
  std::string keyURI, iv;
  bool pending = false;
  // A pending #EXT-X-BYTERANGE for the next segment, and where the last range of each URI
  // ended: a range without an offset continues from there.
  int64_t rangeLength = -1, rangeOffset = -1;
  std::map<std::string, int64_t> rangeEnd;
  for (std::string_view raw : splitLines(text)) {
    std::string_view line = trimSpace(raw);
    if (startsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
      sequence = parseDecimal(line.substr(22)).value_or(0);
    } else if (startsWith(line, "#EXT-X-KEY:")) {
      Attrs a = attrs(line.substr(11));
      const std::string& method = a["METHOD"];
      if (method == "NONE") {
        keyURI.clear();
        iv.clear();
      } else if (method == "AES-128") {
        keyURI = resolve(base, a["URI"]);
        iv = a["IV"].empty() ? "" : decodeIV(a["IV"]);
      } else {
        return Error::fatal("this stream uses DRM/unsupported encryption (" + method + ")");
      }
    } else if (startsWith(line, "#EXT-X-MAP:")) {
      Attrs a = attrs(line.substr(11));
      out.initURI = resolve(base, a["URI"]);
      out.initOffset = 0;
      out.initLength = -1;
      if (!a["BYTERANGE"].empty()) {
        int64_t offset = -1;
        if (!parseByteRange(a["BYTERANGE"], out.initLength, offset) ||
            !rangeFits(std::max<int64_t>(offset, 0), out.initLength)) {
          return badByteRange(line);
        }
        out.initOffset = std::max<int64_t>(offset, 0);
      }
    } else if (startsWith(line, "#EXT-X-BYTERANGE:")) {
      if (!parseByteRange(line.substr(17), rangeLength, rangeOffset)) return badByteRange(line);
    } else if (startsWith(line, "#EXTINF")) {
      pending = true;
    } else if (!line.empty() && line.front() != '#' && pending) {
      MediaSegment seg;
      seg.url = resolve(base, std::string(line));
      seg.idx = static_cast<int>(out.segments.size());
      seg.keyURI = keyURI;
      seg.iv = iv;
      if (iv.empty() && !keyURI.empty()) {
        // The IV of a key without one is the segment's media sequence number.
        const uint64_t number = static_cast<uint64_t>(sequence) + static_cast<uint64_t>(seg.idx);
        seg.iv.assign(16, '\0');
        for (int b = 0; b < 8; ++b) seg.iv[15 - b] = static_cast<char>(number >> (8 * b));
      }
      if (rangeLength > 0) {
        seg.length = rangeLength;
        seg.offset = rangeOffset >= 0 ? rangeOffset : rangeEnd[seg.url];
        if (!rangeFits(seg.offset, seg.length)) return badByteRange(line);
        rangeEnd[seg.url] = seg.offset + seg.length;
        rangeLength = rangeOffset = -1;
      }
      if (Error err = httpOnly(seg.url)) return err;
      if (!seg.keyURI.empty()) {
        if (Error err = httpOnly(seg.keyURI)) return err;
      }
      out.segments.push_back(std::move(seg));
      pending = false;
    }
  }
  if (out.segments.empty()) return Error::fatal("playlist has no segments");
  if (!out.initURI.empty()) return httpOnly(out.initURI);
  return Error();
}

}  // namespace quenvar
