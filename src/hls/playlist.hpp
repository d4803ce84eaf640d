#pragma once
// HLS playlists (RFC 8216) read by pure functions: tag attribute lists, the choice of a variant
// in a master playlist, and the walk of a media playlist into the segments to fetch. Nothing
// here touches the network or the disk; hls/download.hpp fetches what these name.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "hls/packed_strings.hpp"

namespace quenvar {

// The longest URI line or line of attributes a playlist may hold.
inline constexpr size_t kMaxPlaylistLine = 16 * 1024;

// One media segment to fetch, as MediaPlaylist::segment gives it.
struct MediaSegment {
  std::string url;     // absolute
  int idx = 0;         // position in the media playlist, from 0; names its file
  std::string keyURI;  // the AES-128 key, absolute; empty when the segment is not encrypted
  std::string iv;      // 16 bytes when well formed
  int64_t offset = 0;  // a byte range of `url` (#EXT-X-BYTERANGE) when length >= 0
  int64_t length = -1;
};

// An initialisation section (#EXT-X-MAP).
struct InitSection {
  std::string url;  // absolute
  int64_t offset = 0;
  int64_t length = -1;  // a byte range of url when >= 0
};

// A media playlist as parseMediaPlaylist reads it. A playlist of 8 MiB may list millions of
// segments, so a segment costs a few bytes: its URI is kept as written and resolved only when
// the segment is taken, and what runs of segments share (key, IV, initialisation section,
// media sequence number) is kept once per run.
class MediaPlaylist {
 public:
  size_t size() const { return uris_.size(); }
  // Segment i, 0 <= i < size(), its URIs resolved against the playlist's URL. Fails with "not
  // an http or https link: ..." for a URI that resolves to no such link.
  Error segment(size_t i, MediaSegment& out) const;
  // The initialisation section segment i follows; -1 when there is none.
  int initOf(size_t i) const { return runOf(i).init; }
  // The initialisation sections in the order the segments first use them; a tag that repeats
  // the section in force adds none.
  size_t initCount() const { return initURIs_.size(); }
  Error initSection(size_t k, InitSection& out) const;

 private:
  friend Error parseMediaPlaylist(std::string_view text, const std::string& base,
                                  MediaPlaylist& out);
  // Consecutive segments with the same key and initialisation section.
  struct Run {
    uint32_t first = 0;  // its first segment
    int32_t key = -1;    // index into keyURIs_; -1 when not encrypted
    int32_t init = -1;   // index into initURIs_; -1 when there is none
  };
  // A byte range; length -1 for the whole resource.
  struct Span {
    int64_t offset = 0;
    int64_t length = -1;
  };
  // Values that few entries have, as (entry index, value) in index order.
  template <class T>
  using Sparse = std::vector<std::pair<uint32_t, T>>;
  template <class T>
  static const T* find(const Sparse<T>& values, size_t i);
  const Run& runOf(size_t i) const;

  std::string base_;
  PackedStrings uris_;  // of the segments, as written
  std::vector<Run> runs_;
  Sparse<int64_t> sequences_;  // the media sequence number from a segment on
  PackedStrings keyURIs_;
  Sparse<std::string> keyIVs_;  // of the keys with an IV; without, the segment's sequence number
  PackedStrings initURIs_;
  Sparse<Span> initSpans_;  // of the sections that are byte ranges
  Sparse<Span> ranges_;     // of the segments that are byte ranges
};

// The media playlist of the best variant of a master playlist, and the playlist of the
// separate audio rendition that variant names (empty when its audio is inside its segments).
struct VariantChoice {
  std::string url;
  std::string audioURL;
};

// Attribute lists: every NAME=value or NAME="value" in `text`, quotes removed; a later entry
// of a name replaces an earlier one.
using Attrs = std::map<std::string, std::string>;
Attrs attrs(std::string_view text);

// `ref` resolved against `base` (RFC 3986); `ref` unchanged when either does not parse.
std::string resolve(const std::string& base, const std::string& ref);

// The bytes of an IV attribute: "0x" or "0X" removed, then hexadecimal pairs up to the first
// invalid digit (an odd last digit is dropped).
std::string decodeIV(std::string_view text);

// None for an http or https URL; otherwise the error that names it.
Error httpOnly(const std::string& url);

// True when the text is a master playlist (it lists variants).
bool isMasterPlaylist(std::string_view text);

// Picks the variant with the highest BANDWIDTH (the first of equals) of the master playlist
// `text` fetched from `base`. Fails with "no playable stream in playlist" when no variant has
// a URI, when a chosen URI is not http or https, and with "playlist line too long" for a
// variant or rendition line longer than kMaxPlaylistLine.
Error chooseVariant(std::string_view text, const std::string& base, VariantChoice& out);

// Walks the media playlist `text` fetched from `base` into its segments, keys, IVs, byte
// ranges and initialisation sections; every URI line is a segment. Fails for a live playlist,
// a key method other than NONE and AES-128, a playlist without segments, a malformed byte
// range, a URI or attribute line longer than kMaxPlaylistLine, and a URI written with a
// scheme other than http or https.
Error parseMediaPlaylist(std::string_view text, const std::string& base, MediaPlaylist& out);

}  // namespace quenvar
