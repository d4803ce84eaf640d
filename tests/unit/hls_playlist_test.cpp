/*
 * Pins down how HLS playlist text becomes URLs, keys, IVs and byte ranges, with no server or disk
 * involved. Attribute lists, hex IVs and URI resolution are tested alone first. A master playlist
 * is then reduced to one variant with an optional audio URL, and a media playlist is parsed into a
 * list whose segments and initialisation sections are asked for by index. The parsing and choosing
 * calls return an Error that tests false and has an empty message on success, so a table row with
 * an empty error expects success.
 */
#include <gtest/gtest.h>

#include "hls/playlist.hpp"

namespace quenvar {
namespace {

// Writes two lower-case digits per byte, high half first, so the byte 0xAB becomes "ab" and an
// empty IV becomes "". This lets binary IVs be compared and printed as text.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char may be negative from 0x80 up, and the shift
  // would then index before the start of digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(HlsAttrs, NamesValuesAndQuotes) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> want;
  };
  // A comma inside quotes belongs to the value, so CODECS keeps both of its entries and the URI
  // keeps "?a=1,b=2", while the quotes themselves are dropped. An empty quoted value and a bare
  // "BARE=" both give an entry with an empty string. Text with no usable name gives an empty map
  // and no error.
  const Case cases[] = {
      {R"(BANDWIDTH=800000,RESOLUTION=640x360,CODECS="avc1.4d401e,mp4a.40.2")",
       {{"BANDWIDTH", "800000"}, {"RESOLUTION", "640x360"}, {"CODECS", "avc1.4d401e,mp4a.40.2"}}},
      {R"(METHOD=AES-128,URI="https://k.example/key?a=1,b=2",IV=0x0A)",
       {{"METHOD", "AES-128"}, {"URI", "https://k.example/key?a=1,b=2"}, {"IV", "0x0A"}}},
      {"A=1,A=2", {{"A", "2"}}},  // a later entry replaces an earlier one
      {R"(EMPTY="",BARE=)", {{"EMPTY", ""}, {"BARE", ""}}},
      {"lower=1,X-1=y", {{"X-1", "y"}}},  // names are upper case, digits and dashes
      {"no attributes here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Attrs got = attrs(c.text);
    // The whole map is compared before the lookup below, so nothing that the lookup might add to
    // got can disturb the comparison.
    EXPECT_EQ(got, (Attrs(c.want.begin(), c.want.end())));
    EXPECT_EQ(got["MISSING"], "");
  }
}

TEST(HlsIV, HexDigitsWithPrefix) {
  const std::string d32 = "000102030405060708090a0b0c0d0e0f";
  struct Case {
    std::string text, want;
  };
  // A full IV is 16 bytes, or 32 digits, but decodeIV() does not insist on that: it returns as
  // many whole bytes as it can read. With 31 digits it gives 15 bytes, and the caller that
  // decrypts has to reject the length.
  const Case cases[] = {
      {"0x" + d32, d32},
      {"0X" + d32, d32},
      {d32, d32},
      {"0x" + d32 + "f", d32},                        // 33 digits: the odd last one is dropped
      {"0x" + d32.substr(0, 31), d32.substr(0, 30)},  // 31 digits: 15 bytes
      {"0x0102zz0304", "0102"},                       // an invalid digit ends the bytes
      {"0x0X0a", "0a"},                               // both prefixes go, in that order
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(decodeIV(c.text)), c.want) << c.text;
  }
}

TEST(HlsResolve, ReferencesAgainstThePlaylist) {
  // The base carries a query to show that neither the query nor the last path part survives
  // resolution: "seg0.ts" lands in /a/b/ without the token, and "../k/key.bin" climbs from /a/b/
  // to /a/k/.
  const std::string base = "http://h.example/a/b/list.m3u8?token=1";
  EXPECT_EQ(resolve(base, "seg0.ts"), "http://h.example/a/b/seg0.ts");
  EXPECT_EQ(resolve(base, "../k/key.bin"), "http://h.example/a/k/key.bin");
  EXPECT_EQ(resolve(base, "/root.ts"), "http://h.example/root.ts");
  EXPECT_EQ(resolve(base, "https://cdn.example/x.ts"), "https://cdn.example/x.ts");
  // A base that cannot be parsed gives the reference back unchanged instead of an empty string.
  EXPECT_EQ(resolve("not a url", "seg.ts"), "seg.ts");
}

TEST(HlsMaster, TheHighestBandwidthWins) {
  const std::string base = "http://h.example/v/master.m3u8";
  // audio and error default to empty, so a row that expects a plain variant lists three strings
  // only.
  struct Case {
    std::string name, text, url, audio = "", error = "";
  };
  // A variant counts once a URI line follows it, and only a strictly higher bandwidth replaces the
  // choice. In the row about a shared URI line, 1 and 9 both wait for x.m3u8, past the comment
  // between them. The later 9 for y.m3u8 merely ties, and the 10 at the end has no URI, so x.m3u8
  // wins.
  const Case cases[] = {
      {"equal bandwidths keep the first",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2400000\nhigh1.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2400000\nhigh2.m3u8\n",
       "http://h.example/v/high1.m3u8"},
      {"no bandwidth anywhere picks the first",
       "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1x1\na.m3u8\n#EXT-X-STREAM-INF:RESOLUTION=2x2\nb."
       "m3u8\n",
       "http://h.example/v/a.m3u8"},
      {"CR LF line ends with BANDWIDTH written last",
       "#EXTM3U\r\n#EXT-X-STREAM-INF:RESOLUTION=320x240,BANDWIDTH=300000\r\nlow.m3u8\r\n"
       "#EXT-X-STREAM-INF:RESOLUTION=1280x720,BANDWIDTH=3000000\r\nbest.m3u8\r\n"
       "#EXT-X-STREAM-INF:RESOLUTION=640x360,BANDWIDTH=900000\r\nmid.m3u8\r\n",
       "http://h.example/v/best.m3u8"},
      {"a variant without its URI line takes the next one's",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9\n#EXT-X-STREAM-INF:BANDWIDTH=1\nonly.m3u8\n",
       "http://h.example/v/only.m3u8"},
      {"variants that share a URI line keep their order",
       "#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=9\n# note\nx.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=9\ny.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=10\n",
       "http://h.example/v/x.m3u8"},
      {"a long variant line", "#EXT-X-STREAM-INF:BANDWIDTH=9\n" + std::string(20000, 'u') + "\n",
       "", "", "playlist line too long"},
      {"no variant with a URI", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9\n\n# comment\n", "", "",
       "no playable stream in playlist"},
      {"a variant that is no web link", "#EXT-X-STREAM-INF:BANDWIDTH=9\nfile:///etc/passwd\n", "",
       "", "not an http or https link: file:///etc/passwd"},
      {"the default audio rendition of the chosen variant's group",
       "#EXTM3U\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"lo\",NAME=\"x\",DEFAULT=YES,URI=\"lo/a.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI=\"en/a.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"de\",DEFAULT=YES,URI=\"de/a.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=100,AUDIO=\"lo\"\nlow.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=900,AUDIO=\"aud\"\nhigh.m3u8\n",
       "http://h.example/v/high.m3u8", "http://h.example/v/de/a.m3u8"},
      {"without a default the first rendition with a URI",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"in video\"\r\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI=\"en.m3u8\"\r\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"fr\",URI=\"fr.m3u8\"\r\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=900,AUDIO=\"aud\"\r\nhigh.m3u8\r\n",
       "http://h.example/v/high.m3u8", "http://h.example/v/en.m3u8"},
      {"audio inside the video segments",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"main\",DEFAULT=YES\n"
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"aud\",NAME=\"s\",URI=\"subs.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=900,AUDIO=\"aud\"\nhigh.m3u8\n",
       "http://h.example/v/high.m3u8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows lack the #EXTM3U header and must still be recognised as master playlists by
    // their variant tags.
    ASSERT_TRUE(isMasterPlaylist(c.text));
    VariantChoice got;
    Error err = chooseVariant(c.text, base, got);
    EXPECT_EQ(err.message(), c.error);
    // After an expected error the contents of got are not part of the contract, so they are not
    // compared.
    if (!c.error.empty()) continue;
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.audioURL, c.audio);
  }
}

// Every segment of `list`, its URIs resolved.
std::vector<MediaSegment> segmentsOf(const MediaPlaylist& list) {
  // The vector gets its full size first because segment() fills an existing entry through a
  // reference. A failed entry is reported with its index and the loop goes on, so the result has
  // one entry per segment in either case.
  std::vector<MediaSegment> out(list.size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_FALSE(list.segment(i, out[i])) << i;
  return out;
}

// A key tag stays in force for the segments after it until another one replaces it. Without an
// explicit IV, the IV is the segment's sequence number as a 16-byte big-endian value: the playlist
// starts at 7, so s2.ts at index 2 gets 9. METHOD=NONE clears both key and IV.
TEST(HlsMedia, SegmentsKeysAndIVs) {
  const std::string base = "http://h.example/v/index.m3u8";
  const std::string text =
      "#EXTM3U\n"
      "#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"key1\"\n"
      "#EXTINF:1,\n"
      "s0.ts\n"
      "#EXTINF:1,\n"
      "  s1.ts  \n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"key1\"\n"  // the key in force again: no change
      "s2.ts\n"                                   // a URI without its own #EXTINF
      "#EXT-X-KEY:METHOD=AES-128,URI=\"key2\",IV=0x00000000000000000000000000000abc\n"
      "#EXTINF:1,\n"
      "s3.ts\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXTINF:1,\n"
      "s4.ts\n"
      "#EXT-X-ENDLIST\n";
  MediaPlaylist list;
  ASSERT_FALSE(parseMediaPlaylist(text, base, list));
  const auto segments = segmentsOf(list);
  struct Want {
    std::string url, key, iv;
  };
  const Want want[] = {
      {"http://h.example/v/s0.ts", "http://h.example/v/key1", "00000000000000000000000000000007"},
      {"http://h.example/v/s1.ts", "http://h.example/v/key1", "00000000000000000000000000000008"},
      {"http://h.example/v/s2.ts", "http://h.example/v/key1", "00000000000000000000000000000009"},
      {"http://h.example/v/s3.ts", "http://h.example/v/key2", "00000000000000000000000000000abc"},
      {"http://h.example/v/s4.ts", "", ""},
  };
  // The sizes must agree before the loop starts, since it indexes want by segment number.
  ASSERT_EQ(segments.size(), std::size(want));
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].idx, int(i));
    EXPECT_EQ(segments[i].url, want[i].url);
    EXPECT_EQ(segments[i].keyURI, want[i].key);
    EXPECT_EQ(hex(segments[i].iv), want[i].iv);
    // A length of -1 stands for the whole resource, and an initOf() of -1 for a segment that no
    // initialisation section covers.
    EXPECT_EQ(segments[i].length, -1);
    EXPECT_EQ(list.initOf(i), -1);
  }
  EXPECT_EQ(list.initCount(), 0u);
}

// A range without "@offset" starts where the previous range of that file ended: 720 + 1000 = 1720,
// and 1720 + 500 = 2220. An initialisation section gets an index only when a segment uses it, and
// repeating the one in force adds none.
TEST(HlsMedia, ByteRangesAndInitialisationSections) {
  const std::string base = "http://h.example/v/index.m3u8";
  const std::string text =
      "#EXTM3U\n"
      "#EXT-X-MAP:URI=\"first.mp4\"\n"  // replaced before any segment follows it
      "#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"720@0\"\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:1000@720\nall.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:500\nall.mp4\n"  // continues at 1720
      "#EXTINF:1,\n#EXT-X-BYTERANGE:300@0\nother.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:200\r\nother.mp4\r\n"  // continues at 300
      "#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"720@0\"\n"   // the section in force: no change
      "#EXTINF:1,\n#EXT-X-BYTERANGE:100@2220\nall.mp4\n"
      "#EXT-X-MAP:URI=\"init2.mp4\"\n"
      "#EXTINF:1,\nwhole.mp4\n"
      "#EXT-X-ENDLIST\n";
  MediaPlaylist list;
  ASSERT_FALSE(parseMediaPlaylist(text, base, list));
  // Four map tags leave two sections: first.mp4 covers no segment, and the second all.mp4 tag
  // repeats the one in force.
  ASSERT_EQ(list.initCount(), 2u);
  InitSection init;
  ASSERT_FALSE(list.initSection(0, init));
  EXPECT_EQ(init.url, "http://h.example/v/all.mp4");
  EXPECT_EQ(init.offset, 0);
  EXPECT_EQ(init.length, 720);
  ASSERT_FALSE(list.initSection(1, init));
  EXPECT_EQ(init.url, "http://h.example/v/init2.mp4");
  EXPECT_EQ(init.length, -1);
  struct Want {
    std::string uri;
    int64_t offset, length;
    int init;
  };
  // The last column is the index of the covering section. It changes to 1 only at whole.mp4, the
  // one segment after init2.mp4, which also has no range and therefore offset 0 and length -1.
  const Want want[] = {{"all.mp4", 720, 1000, 0}, {"all.mp4", 1720, 500, 0},
                       {"other.mp4", 0, 300, 0},  {"other.mp4", 300, 200, 0},
                       {"all.mp4", 2220, 100, 0}, {"whole.mp4", 0, -1, 1}};
  const auto segments = segmentsOf(list);
  ASSERT_EQ(segments.size(), std::size(want));
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segments[i].url, "http://h.example/v/" + want[i].uri);
    EXPECT_EQ(segments[i].offset, want[i].offset);
    EXPECT_EQ(segments[i].length, want[i].length);
    EXPECT_EQ(list.initOf(i), want[i].init);
  }
}

TEST(HlsMedia, PlaylistsThatCannotBeFetched) {
  const std::string base = "http://h.example/v/index.m3u8";
  const std::string seg = "#EXTINF:1,\ns.ts\n";
  // Exactly as long as the line limit, so one more character or a tag in front pushes a line over
  // it.
  const std::string longURI(kMaxPlaylistLine, 'u');
  struct Case {
    std::string text, error;
  };
  // A key tag without METHOD is refused with an empty name in the message, not read as
  // unencrypted. The limit applies to lines whose content is used, so the last row succeeds
  // although its #EXTINF, comment and unknown tag are all longer than the limit; its URI stays 17
  // characters below it.
  const Case cases[] = {
      {"#EXTM3U\n" + seg, "live streams are not supported"},
      {"#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n" + seg + "#EXT-X-ENDLIST",
       "this stream uses DRM/unsupported encryption (SAMPLE-AES)"},
      {"#EXT-X-KEY:URI=\"k\"\n" + seg + "#EXT-X-ENDLIST",
       "this stream uses DRM/unsupported encryption ()"},
      {"#EXTM3U\n#EXTINF:1,\n# lonely.ts\n#EXT-X-ENDLIST\n", "playlist has no segments"},
      {"#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-ENDLIST",
       "not an http or https link: file:///etc/passwd"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"skd://key\"\n" + seg + "#EXT-X-ENDLIST",
       "not an http or https link: skd://key/"},
      {"#EXT-X-MAP:URI=\"data:,init\"\n" + seg + "#EXT-X-ENDLIST",
       "not an http or https link: data:,init"},
      {"#EXTINF:1,\n#EXT-X-BYTERANGE:-5@0\ns.ts\n#EXT-X-ENDLIST",
       "bad byte range in playlist: #EXT-X-BYTERANGE:-5@0"},
      {"#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"5@x\"\n" + seg + "#EXT-X-ENDLIST",
       "bad byte range in playlist: 5@x"},
      {"#EXTINF:1,\n" + longURI + "x\n#EXT-X-ENDLIST", "playlist line too long"},
      {"#EXT-X-MAP:URI=\"" + longURI + "\"\n" + seg + "#EXT-X-ENDLIST", "playlist line too long"},
      {"#EXT-X-BYTERANGE:" + longURI + "\n" + seg + "#EXT-X-ENDLIST", "playlist line too long"},
      // Lines that are not read may be long.
      {"#EXTINF:1," + longURI + "\n# " + longURI + "\n#EXT-X-OTHER:" + longURI + "\n" +
           longURI.substr(17) + "\n#EXT-X-ENDLIST",
       ""},
  };
  for (const auto& c : cases) {
    // Only the start of the text goes into the trace, since some rows contain lines as long as the
    // limit.
    SCOPED_TRACE(c.text.substr(0, 80));
    MediaPlaylist list;
    EXPECT_EQ(parseMediaPlaylist(c.text, base, list).message(), c.error);
  }
}

TEST(HlsMedia, AURIThatDoesNotResolveFailsWhenItsSegmentIsTaken) {
  // Checking each of millions of URIs by resolving it would take minutes; a relative one is
  // resolved when its segment is fetched.
  MediaPlaylist list;
  // Parsing succeeds with the control character in the second URI. The error appears only when
  // segment 1 is taken, and segment 0 remains usable.
  ASSERT_FALSE(parseMediaPlaylist("ok.ts\nbad\x01.ts\n#EXT-X-ENDLIST\n",
                                  "http://h.example/v/index.m3u8", list));
  MediaSegment seg;
  EXPECT_FALSE(list.segment(0, seg));
  EXPECT_EQ(list.segment(1, seg).message(), "not an http or https link: bad\x01.ts");
}

TEST(HlsPackedStrings, KeepsEveryStringInOrder) {
  PackedStrings strings;
  std::vector<std::string> want;
  // Lengths run from 0 to 39 and repeat, with empty strings mixed in, so a wrong boundary would
  // shift text into a neighbour. For example, i = 45 gives five times the letter t, while i = 42
  // gives an empty string.
  for (int i = 0; i < 100; ++i) want.push_back(i % 7 == 0 ? "" : std::string(i % 40, 'a' + i % 26));
  for (const auto& w : want) strings.push(w);
  ASSERT_EQ(strings.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(strings[i], want[i]) << i;
}

}  // namespace
}  // namespace quenvar
