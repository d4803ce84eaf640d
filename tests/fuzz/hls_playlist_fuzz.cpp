// Feeds arbitrary bytes to the playlist readers as a master and as a media playlist, and aborts
// when a result breaks what the download relies on: only http and https URIs, segment indexes
// in order, byte ranges that fit, initialisation sections that exist, attribute names and
// values as the syntax allows.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "hls/decrypt.hpp"
#include "hls/playlist.hpp"

namespace {

using namespace quenvar;

// The scheme, up to the first colon, is http or https in any case.
bool webLink(const std::string& url) {
  std::string scheme = url.substr(0, url.find(':'));
  if (scheme.size() == url.size()) return false;
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return scheme == "http" || scheme == "https";
}

bool rangeOK(int64_t offset, int64_t length) {
  if (length < 0) return length == -1 && offset == 0;
  return length > 0 && offset >= 0 && offset <= std::numeric_limits<int64_t>::max() - length;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string base = "http://127.0.0.1:9/p/list.m3u8";

  for (const auto& [name, value] : attrs(text)) {
    check(!name.empty() &&
          name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") == std::string::npos);
    check(value.empty() || (value.front() != '"' && value.back() != '"'));
  }
  check(decodeIV(text).size() <= size / 2);

  VariantChoice choice;
  if (!chooseVariant(text, base, choice)) {
    check(webLink(choice.url));
    check(choice.audioURL.empty() || webLink(choice.audioURL));
  }

  MediaPlaylist list;
  if (Error err = parseMediaPlaylist(text, base, list)) {
    check(!err.message().empty());
  } else {
    check(list.size() > 0);
    for (size_t i = 0; i < list.size(); ++i) {
      MediaSegment seg;
      if (Error err = list.segment(i, seg)) {
        // A URI that does not resolve is refused when its segment is taken.
        check(err.message().rfind("not an http or https link: ", 0) == 0);
        continue;
      }
      check(seg.idx == static_cast<int>(i));
      check(webLink(seg.url));
      check(seg.keyURI.empty() || webLink(seg.keyURI));
      check(seg.keyURI.empty() ? seg.iv.empty() : seg.iv.size() <= 16 + size / 2);
      check(rangeOK(seg.offset, seg.length));
      check(list.initOf(i) < static_cast<int>(list.initCount()));
    }
    for (size_t k = 0; k < list.initCount(); ++k) {
      InitSection init;
      if (!list.initSection(k, init)) {
        check(webLink(init.url));
        check(rangeOK(init.offset, init.length));
      }
    }
  }

  // The decrypter takes any bytes: it fails or yields no more than it was given.
  std::string sealed(text);
  if (!decryptCBC(sealed, std::string(16, 'k'), std::string(16, 'i'))) check(sealed.size() <= size);
  return 0;
}
