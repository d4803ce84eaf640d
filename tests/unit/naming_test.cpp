#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "transfer/naming.hpp"

namespace quenvar {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string want;
};

// Shows bytes outside printable ASCII as \xNN, so failures are readable.
std::string escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out.size() > 120 ? out.substr(0, 120) + "..." : out;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xc2 && c <= 0xdf ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// What every produced name must satisfy to be a plain Windows file name; "" when it does.
std::string unsafeBecause(const std::string& name) {
  if (name.empty()) return "empty";
  if (name.size() > 200) return "longer than 200 bytes";
  if (name == "." || name == "..") return "a dot name";
  if (name.back() == '.' || name.back() == ' ') return "ends in a dot or blank";
  for (unsigned char c : name) {
    if (c < 0x20) return "control byte";
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return "reserved character";
    }
  }
  std::string stem = name.substr(0, name.find('.'));
  for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view device : {"con", "prn", "aux", "nul"}) {
    if (stem == device) return "device name";
  }
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
      std::isdigit(static_cast<unsigned char>(stem[3]))) {
    return "device name";
  }
  return "";
}

// A header may name no file at all; any name it does give must be safe.
std::string unsafeHeaderNameBecause(const std::string& name) {
  return name.empty() ? "" : unsafeBecause(name);
}

TEST(NamingSanitize, CleansShortNames) {
  const std::vector<Case> cases = {
      {"  report.pdf \t\n", "report.pdf"},
      {"\xc2\xa0report.pdf\xe3\x80\x80", "report.pdf"},  // Unicode blanks count too
      {"a<b>c:d\"e/f\\g|h?i*j.txt", "a_b_c_d_e_f_g_h_i_j.txt"},
      {"tab\there\x01\x1f.txt", "tab_here__.txt"},
      {"nul\0byte.txt"s, "nul_byte.txt"},
      {"name. . .", "name"},
      {"...", "download"},
      {"  ", "download"},
      {"", "download"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"..\\..\\boot.ini", ".._.._boot.ini"},
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"nul", "_nul"},
      {"Lpt9.tar.gz", "_Lpt9.tar.gz"},
      {"aux. ", "_aux"},
      {"console.log", "console.log"},
      {"com10", "com10"},
      {"conference", "conference"},
      {"x.con", "x.con"},
      {"\xff\xfe odd.bin", "\xff\xfe odd.bin"},  // short names keep their bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeName(c.in), c.want) << escaped(c.in);
  }
}

TEST(NamingSanitize, CutsLongNamesKeepingShortExtensions) {
  const std::string a(400, 'a');
  const std::string e2 = "\xc3\xa9", euro = "\xe2\x82\xac", emoji = "\xf0\x9f\x98\x80";
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::vector<Case> cases = {
      {a.substr(0, 296) + ".zip", a.substr(0, 196) + ".zip"},
      {a.substr(0, 288) + ".abcdefghijk", a.substr(0, 188) + ".abcdefghijk"},  // 12 bytes: kept
      {a.substr(0, 287) + ".abcdefghijkl", a.substr(0, 200)},                  // 13 bytes: dropped
      {a.substr(0, 200), a.substr(0, 200)},
      {std::string(200, '\xff'), std::string(200, '\xff')},
      {repeat(e2, 150), repeat(e2, 100)},
      {"a" + repeat(e2, 150), "a" + repeat(e2, 99)},
      {repeat(euro, 100) + ".txt", repeat(euro, 65) + ".txt"},
      {"ab" + repeat(emoji, 80), "ab" + repeat(emoji, 49)},
      // The cut ends at a dot or blank, which are dropped like any trailing ones.
      {a.substr(0, 199) + "." + a.substr(0, 100), a.substr(0, 199)},
      {a.substr(0, 198) + "  " + a.substr(0, 100), a.substr(0, 198)},
      // Nothing before the first invalid byte is valid UTF-8.
      {std::string(300, '\xff') + ".zip", "download.zip"},
      {std::string(300, '\xff'), "download"},
      {"ab\xed\xa0\x80" + a.substr(0, 300), "ab"},  // an encoded surrogate is not UTF-8
      {"con" + std::string(197, ' ') + a.substr(0, 100), "_con"},
  };
  for (const auto& c : cases) {
    std::string got = sanitizeName(c.in);
    EXPECT_EQ(got, c.want) << escaped(c.in);
    EXPECT_EQ(unsafeBecause(got), "") << escaped(c.in);
  }
  // A long name stays valid UTF-8 wherever the limit falls within a character.
  for (size_t lead = 0; lead < 4; ++lead) {
    std::string got = sanitizeName(a.substr(0, lead) + repeat(emoji, 60) + ".txt");
    EXPECT_TRUE(validUTF8(got)) << lead;
    EXPECT_GT(got.size(), 196u) << lead;
    EXPECT_LE(got.size(), 200u) << lead;
    EXPECT_TRUE(got.ends_with(".txt")) << lead;
  }
}

TEST(NamingHeader, ReadsDispositionParameters) {
  const std::vector<Case> cases = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment;filename=report.pdf;", "report.pdf"},
      {"INLINE; FILENAME = \"A.TXT\"", "A.TXT"},
      {"attachment; filename*=UTF-8''na%C3%AFve.txt", "na\xc3\xafve.txt"},
      {"attachment; filename*=us-ascii'en'a%20b.txt", "a b.txt"},
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''na%C3%AFve.txt", "na\xc3\xafve.txt"},
      {"attachment; filename*=UTF-8''na%C3%AFve.txt; filename=\"plain.txt\"", "na\xc3\xafve.txt"},
      // An extended value that does not decode yields to the plain one.
      {"attachment; filename*=ISO-8859-1''caf%E9.txt; filename=cafe.txt", "cafe.txt"},
      {"attachment; filename*=UTF-8''a%zz.txt; filename=b.txt", "b.txt"},
      {"attachment; filename*=UTF-8''caf%E9.txt; filename=cafe.txt", "cafe.txt"},
      {"attachment; filename*=noquotes.txt; filename=b.txt", "b.txt"},
      // Continuations, encoded and plain, joined in order up to the first gap.
      {"attachment; filename*0*=UTF-8''na%C3%AF; filename*1=\"ve \"; filename*2*=%E2%82%AC.txt",
       "na\xc3\xafve \xe2\x82\xac.txt"},
      {"attachment; filename*1=b.txt; filename*0=a", "ab.txt"},
      {"attachment; filename*0=a; filename*2=c.txt", "a"},
      {"attachment; filename*01=x; filename*0=a.txt", "a.txt"},
      {"attachment; filename*0*=UTF-8''a; filename*1*=%zz; filename=p.txt", "p.txt"},
      // Quoted strings: a backslash quotes the character after it, whatever it is.
      {"attachment; filename=\"a\\\"b.txt\"", "a_b.txt"},
      {"attachment; filename=\"f\\oo.html\"", "foo.html"},
      {"attachment; filename=\"foo-%\\41.html\"", "foo-%41.html"},
      {"attachment; filename=\"a\\\\b.txt\"", "a_b.txt"},
      {"attachment; filename=\"C:\\dev\\x.txt\"", "C_devx.txt"},
      {"attachment; filename=\"semi;colon.txt\"", "semi;colon.txt"},
      {"attachment; filename=\"../../etc/passwd\"", ".._.._etc_passwd"},
      {"attachment; filename=\"con.txt\"", "_con.txt"},
      // A parameter that is present but empty still names a file.
      {"attachment; filename=\"\"", "download"},
      {"attachment; filename*=UTF-8''", "download"},
      // No file named.
      {"", ""},
      {"attachment", ""},
      {"inline; name=\"field\"", ""},
      {"attachment; size=10", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileNameFromHeader(c.in), c.want) << escaped(c.in);
  }
}

TEST(NamingHeader, FallsBackToLenientPatternWhenUnparsable) {
  const std::vector<Case> cases = {
      {"attachment; filename=my report.pdf", "my report.pdf"},
      {"attachment; filename=\"report.pdf", "report.pdf"},  // unterminated quote
      {"filename=\"x.txt\"", "x.txt"},                      // no disposition type
      {"attachment; filename=a.txt; filename=b.txt", "a.txt"},
      {"attachment; filename=b.txt; filename*=UTF-8''x.txt; filename*=UTF-8''y.txt", "b.txt"},
      {"attachment filename=raw.bin", "raw.bin"},
      {"attachment; filename=100%25 sure.txt", "100% sure.txt"},
      {"attachment; filename=100% sure.txt", "100% sure.txt"},      // bad escape: undecoded
      {"attachment; filename=caf%E9 menu.txt", "caf%E9 menu.txt"},  // not UTF-8: undecoded
      {"attachment; filename=a+b c.txt", "a+b c.txt"},
      {"attachment; filename=a%2Fb c.txt", "a_b c.txt"},
      {"attachment; FileName*=utf-8''x%20y z.txt", "x y z.txt"},
      // Parsed, but no usable extended value and no plain one.
      {"attachment; filename*=UTF-8''%ff.txt", "%ff.txt"},
      {"attachment; filename=\"\"\"", ""},
      {"attachment; filename=;", ""},
      {"attachment; filename=\"a\r\nb\"", "a__b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileNameFromHeader(c.in), c.want) << escaped(c.in);
  }
}

TEST(NamingURL, PrefersQueryThenPathThenHost) {
  const std::vector<Case> cases = {
      {"https://example.com/files/report.pdf", "report.pdf"},
      {"https://example.com/get?file=report.pdf", "report.pdf"},
      {"https://example.com/dl/archive.zip?file=report", "archive.zip"},
      {"https://example.com/dl?name=n.txt&file=f.txt&filename=fn.txt", "fn.txt"},
      {"https://example.com/dl/x.bin?filename=report&file=f.txt", "f.txt"},
      {"https://example.com/dl/x.bin?file=report&file=f.txt", "x.bin"},  // first value only
      {"https://example.com/x?file=dir%2Fsub%2Freport.pdf", "report.pdf"},
      {"https://example.com/x?file=my+report%21.pdf", "my report!.pdf"},
      {"https://example.com/x?file=%zz.pdf&file=b.pdf", "b.pdf"},  // a broken pair is skipped
      {"https://example.com/x?file=a.b/", "a.b"},
      {"https://example.com/dir/sub/", "sub"},
      {"https://example.com/x?File=a.pdf", "x"},
      {"https://example.com/a%2520b.zip", "a b.zip"},
      {"https://example.com/na%C3%AFve.txt", "na\xc3\xafve.txt"},
      {"https://example.com/100%25.zip", "100%.zip"},  // second decoding fails: kept
      {"https://example.com/100%.zip", "100%.zip"},
      {"https://example.com/a+b.zip", "a+b.zip"},
      {"https://example.com/a%2Fb.txt", "b.txt"},
      {"https://example.com/a%5Cb.txt", "a_b.txt"},
      {"https://example.com/%252e%252e%252fetc%252fpasswd", "passwd"},
      {"https://example.com/dir/%2e%2e", "download"},
      {"https://example.com/dir/%2e", "example.com"},
      {"https://example.com/dl/con.txt", "_con.txt"},
      {"https://example.com/a b.zip#frag.txt", "a b.zip"},
      {"https://www.example.com/", "example.com"},
      {"https://www.example.com", "example.com"},
      {"https://www.example.com:8080/dir/?q=1", "dir"},
      {"https://www.example.com:8080/?q=1", "example.com"},
      {"https://wwwexample.com/", "wwwexample.com"},
      {"http://[::1]:8080/", "__1"},
      {"ftp://files.example.org/pub/tool.tar.gz", "tool.tar.gz"},
      // Not an address.
      {"", "download"},
      {"http://", "download"},
      {"http://exa mple.com/x.zip", "download"},
      {"http://example.com:99999/x.zip", "download"},
      {"http://example.com/a\x01.zip", "download"},
      {"http://example.com/a\0.zip"s, "download"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileNameFromURL(c.in), c.want) << escaped(c.in);
  }
}

TEST(NamingHostile, HandWrittenInputsGiveSafeNames) {
  const std::string big(10 * 1024, 'x');
  std::string continued = "attachment";
  for (int n = 0; n < 5000; ++n) continued += "; filename*" + std::to_string(n) + "=ab";
  const std::vector<std::string> inputs = {
      "..",
      "../..",
      ". .",
      "/",
      "\\",
      "/etc/passwd",
      "C:\\Windows\\System32",
      "\x01\x02\x03",
      "\0"s,
      big,
      big + ".zip",
      "." + big,
      big + "/" + big,
      std::string(10 * 1024, '.'),
      std::string(10 * 1024, '\xc3'),
      "\xed\xa0\x80\xc0\xaf" + big,  // a surrogate and an overlong form first
      "attachment; filename=\"" + big + "\"",
      "attachment; filename*=UTF-8''" + big + "%2F..",
      "attachment; filename=\"..\"",
      "attachment; filename=\"%2e%2e\"",
      "attachment; filename=%2e%2e%2f%2e%2e",
      "attachment; filename=\"%00%1f\"",
      "attachment; filename*=UTF-8''%2F",
      "attachment; filename*=UTF-8''%00",
      continued,
      "https://example.com/" + big,
      "https://example.com/%2e%2e%2f%2e%2e%2f",
      "https://example.com/%252e%252e",
      "https://example.com/x?file=..%2F..%2F.",
      "https://example.com/x?file=%00.%01",
      "https://www./",
      "https://example.com/%C0%AE%C0%AE",
  };
  for (const auto& in : inputs) {
    EXPECT_EQ(unsafeBecause(sanitizeName(in)), "") << escaped(in);
    EXPECT_EQ(unsafeBecause(fileNameFromURL(in)), "") << escaped(in);
    EXPECT_EQ(unsafeHeaderNameBecause(fileNameFromHeader(in)), "") << escaped(in);
  }
  std::string joined = fileNameFromHeader(continued);
  EXPECT_EQ(joined.size(), 200u);
  EXPECT_TRUE(joined.starts_with("abab"));
}

TEST(NamingHostile, RandomInputsGiveSafeNames) {
  const std::vector<std::string> pieces = {
      "a",
      "Z",
      ".",
      "..",
      "/",
      "\\",
      "%",
      "%2",
      "%25",
      "%2F",
      "%2e",
      "+",
      " ",
      "\t",
      "\"",
      ";",
      "=",
      "'",
      "*",
      "&",
      "?",
      "#",
      ":",
      "\0"s,
      "\x1f",
      "\x7f",
      "\xff",
      "\xc3",
      "\xa9",
      "\xc3\xa9",
      "\xe2\x80\xaf",
      "con",
      "NUL",
      "com7",
      "www.",
      ".zip",
      "filename=",
      "filename*=",
      "UTF-8''",
      "*0*=",
      "*1=",
      "http://",
      "https://www.",
      "[::1]",
      "?file=",
      "&name=",
      "attachment; ",
      "x.y",
  };
  std::mt19937 random(20240601);  // fixed seed: failures reproduce
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    size_t count = random() % 40;
    for (size_t i = 0; i < count; ++i) in += pieces[random() % pieces.size()];
    if (round % 10 == 0) in += std::string(random() % 400, "a.\xc3 "[random() % 4]);
    ASSERT_EQ(unsafeBecause(sanitizeName(in)), "") << escaped(in);
    ASSERT_EQ(unsafeBecause(fileNameFromURL(in)), "") << escaped(in);
    ASSERT_EQ(unsafeHeaderNameBecause(fileNameFromHeader(in)), "") << escaped(in);
  }
}

}  // namespace
}  // namespace quenvar
