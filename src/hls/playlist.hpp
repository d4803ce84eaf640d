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

namespace quenvar {

// One media segment to fetch.
struct MediaSegment {
  std::string url;     // absolute
  int idx = 0;         // position in the media playlist, from 0; names its file
  std::string keyURI;  // the AES-128 key; empty when the segment is not encrypted
  std::string iv;      // 16 bytes when well formed; this segment's own copy
  int64_t offset = 0;  // a byte range of `url` (#EXT-X-BYTERANGE) when length >= 0
  int64_t length = -1;
};

struct MediaPlaylist {
  std::vector<MediaSegment> segments;
  std::string initURI;  // the initialisation section (#EXT-X-MAP); empty when there is none
  int64_t initOffset = 0;
  int64_t initLength = -1;  // a byte range of initURI when >= 0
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
// a URI, or when a chosen URI is not http or https.
Error chooseVariant(std::string_view text, const std::string& base, VariantChoice& out);

// Walks the media playlist `text` fetched from `base` into its segments, keys, IVs, byte
// ranges and initialisation section. Fails for a live playlist, a key method other than NONE
// and AES-128, a playlist without segments, a malformed byte range, and any URI that is not
// http or https.
Error parseMediaPlaylist(std::string_view text, const std::string& base, MediaPlaylist& out);

}  // namespace quenvar
