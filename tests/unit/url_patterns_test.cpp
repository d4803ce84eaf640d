/*
 * Checks the expansion of bracketed ranges such as "[1-3]" and the search for links in free text,
 * which applies that expansion to the URLs it finds. Most cases are tables of input and exact
 * output, so the order of the results matters as much as their content. The remaining tests use
 * very long or very fertile inputs to hold the code to its limits on range length, results per
 * URL, and total count and bytes.
 */
#include "api/url_patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenvar {
namespace {

using Strings = std::vector<std::string>;

// "p1.html" … "p10.html" style lists.
Strings numbered(const std::string& prefix, int first, int last, const std::string& suffix) {
  Strings out;
  // Both ends are included and numbers are not padded, so padded results have to be written out in
  // the table.
  for (int i = first; i <= last; ++i) out.push_back(prefix + std::to_string(i) + suffix);
  return out;
}

struct ExpandCase {
  std::string text;
  // Most results to return; expansion stops there, even in the middle of a range.
  size_t limit;
  Strings want;
};

// The leftmost range varies slowest, as in a1bx, a1by, a2bx, a2by. With a limit of 10,
// "[1-9][1-9]" gives 11 to 19 and then only 21.
TEST(ExpandPattern, Table) {
  // To follow the nested cases, expand the first complete range and search the result again.
  // "[1-[2-3]]" becomes "[1-2]" and "[1-3]", hence 1, 2, 1, 2, 3. "[[0-1]1-2]" becomes "[01-2]",
  // which gives 01 and 02, and "[11-2]", which is reversed and stays. The largest 64-bit signed
  // number must work as an upper end without the counter overflowing; one more is not read as a
  // number and leaves the text alone.
  const ExpandCase cases[] = {
      {"file[01-03].bin", 5000, {"file01.bin", "file02.bin", "file03.bin"}},
      {"p[1-10].html", 5000, numbered("p", 1, 10, ".html")},
      {"p[0-5]", 5000, numbered("p", 0, 5, "")},
      {"[00-3]", 5000, {"00", "01", "02", "03"}},
      {"[099-101]", 5000, {"099", "100", "101"}},
      {"[0-0010]", 5000, numbered("", 0, 10, "")},  // only the low end sets the width
      {"x[a-c]y", 5000, {"xay", "xby", "xcy"}},
      {"x[Q-Q]", 5000, {"xQ"}},
      {"a[1-2]b[x-y]", 5000, {"a1bx", "a1by", "a2bx", "a2by"}},
      {"[1-9][1-9]", 10, {"11", "12", "13", "14", "15", "16", "17", "18", "19", "21"}},
      {"[1-3]", 1, {"1"}},
      // Left unchanged: reversed, mixed, too long, not a range at all.
      {"x[a-Z]", 5000, {"x[a-Z]"}},
      {"x[5-1]", 5000, {"x[5-1]"}},
      {"x[1-z]", 5000, {"x[1-z]"}},
      {"x[a-5]", 5000, {"x[a-5]"}},
      {"x[1-100002]", 5000, {"x[1-100002]"}},
      {"x[ab-c]", 5000, {"x[ab-c]"}},
      {"x[1-2", 5000, {"x[1-2"}},
      {"", 5000, {""}},
      // A malformed leftmost range stops the ranges after it too.
      {"x[5-1]y[1-2]", 5000, {"x[5-1]y[1-2]"}},
      {"[9223372036854775807-9223372036854775807]", 5000, {"9223372036854775807"}},
      {"[9223372036854775806-9223372036854775807]x",
       5000,
       {"9223372036854775806x", "9223372036854775807x"}},
      {"[9223372036854775808-9223372036854775808]",
       5000,
       {"[9223372036854775808-9223372036854775808]"}},
      // Each result is searched again, so a piece can complete a range begun before it.
      {"[[1-2]-3]", 5000, {"1", "2", "3", "2", "3"}},
      {"[1-[2-3]]", 5000, {"1", "2", "1", "2", "3"}},
      {"[[0-1]1-2]", 5000, {"01", "02", "[11-2]"}},
      {"[a-b[Z-a]",
       5000,
       {"[a-bZ", "[a-b[", "[a-b\\", "a", "b", "[a-b^", "[a-b_", "[a-b`", "[a-ba"}},
      {"a[0-1][[1-2]-[3-4]]", 5000, {"a01", "a02", "a03", "a01", "a02", "a03", "a04", "a02",
                                     "a03", "a02", "a03", "a04", "a11", "a12", "a13", "a11",
                                     "a12", "a13", "a14", "a12", "a13", "a12", "a13", "a14"}},
      {"[1-2]-3]", 5000, {"1-3]", "2-3]"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expandPattern(c.text, c.limit), c.want) << c.text << " limit " << c.limit;
  }
}

TEST(ExpandPattern, ZeroPaddedRange) {
  auto names = expandPattern("img[001-050].jpg", 5000);
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names.front(), "img001.jpg");
  // The width of three comes from "001" and holds as the numbers gain digits.
  EXPECT_EQ(names[9], "img010.jpg");
  EXPECT_EQ(names.back(), "img050.jpg");
}

TEST(ExpandPattern, LetterRangeRunsByByteCode) {
  auto names = expandPattern("x[A-z]", 5000);
  ASSERT_EQ(names.size(), 58u);
  EXPECT_EQ(names.front(), "xA");
  EXPECT_EQ(names[25], "xZ");
  // The six characters with codes 91 to 96 lie between "Z" (90) and "a" (97), so 122 - 65 + 1 = 58
  // results in all.
  Strings between(names.begin() + 26, names.begin() + 32);
  EXPECT_EQ(between, (Strings{"x[", "x\\", "x]", "x^", "x_", "x`"}));
  EXPECT_EQ(names.back(), "xz");
}

TEST(ExpandPattern, LongestRange) {
  // The ends may differ by at most 100000, which makes 100001 values; "[1-100002]" in the table is
  // one step too long. The limit of 200000 is set high so that it does not cut the list first.
  auto values = expandPattern("[0-100000]", 200000);
  ASSERT_EQ(values.size(), 100001u);
  EXPECT_EQ(values.back(), "100000");
}

// Long inputs shaped to make a naive expansion recurse once per range, or copy the whole
// string at every step.
TEST(ExpandPattern, LongInputsStayLinear) {
  constexpr size_t n = 100000;
  std::string chain = "x";
  for (size_t i = 0; i < n; ++i) chain += "[1-1]";
  EXPECT_EQ(expandPattern(chain, 5000), Strings{"x" + std::string(n, '1')});

  // Only the innermost "[1-1]" is complete at first. Its result "1" completes the range around it,
  // and so on outwards through all 100000 levels until a single "1" is left.
  std::string nested;
  for (size_t i = 0; i < n; ++i) nested += "[1-";
  nested += "1" + std::string(n, ']');
  EXPECT_EQ(expandPattern(nested, 5000), Strings{"1"});

  // Each of the two outer values has to collapse the whole nested tail for itself.
  std::string fan = "[1-2]" + nested;
  EXPECT_EQ(expandPattern(fan, 5000), (Strings{"11", "21"}));

  // The limit is reached at 5000 of 9999 numbers, and each result still needs its 200
  // single-letter ranges expanded.
  std::string wide = "[1-9999]";
  for (size_t i = 0; i < 200; ++i) wide += "[a-a]";
  auto out = expandPattern(wide, 5000);
  ASSERT_EQ(out.size(), 5000u);
  EXPECT_EQ(out.back(), "5000" + std::string(200, 'a'));
}

struct ExtractCase {
  std::string text;
  Strings want;
};

// Results appear in order of first occurrence and without repeats: "[2-3]z", "1z" and "[1-4]z"
// give 2, 3, 1, 4. Only lowercase http and https are found, and closing punctuation is trimmed
// before ranges are expanded.
TEST(ExtractURLs, Table) {
  // A bad escape such as "%zz" rules out a URL in the path or fragment but passes in the query. A
  // port must consist of digits but is not checked for range, so 99999 is kept. In a host "%41" is
  // refused while "%C3%A9" and raw non-ASCII bytes are accepted.
  const ExtractCase cases[] = {
      {"", {}},
      {"no links here", {}},
      {"HTTP://EXAMPLE.COM/A Http://example.com/b ftp://example.com/c", {}},
      {"See http://a.example/x. Or (http://b.example/y), and http://c.example/z;",
       {"http://a.example/x", "http://b.example/y", "http://c.example/z"}},
      {"[http://a.example/x]} end.)", {"http://a.example/x"}},
      {R"(<a href="http://a.example/q?x=1&y=2">x</a> 'https://b.example/p' `http://c.example/`)",
       {"http://a.example/q?x=1&y=2", "https://b.example/p", "http://c.example/"}},
      {"http://a.example/1\thttp://a.example/2\nhttp://a.example/3",
       {"http://a.example/1", "http://a.example/2", "http://a.example/3"}},
      {"http://h.example/f[1-3].bin",
       {"http://h.example/f1.bin", "http://h.example/f2.bin", "http://h.example/f3.bin"}},
      {"http://host[1-2].example/", {"http://host1.example/", "http://host2.example/"}},
      // A range that ends the URL loses its "]" to the trimming and stays as written.
      {"http://h.example/part[1-3]", {"http://h.example/part[1-3"}},
      {"http://h.example/a http://h.example/a", {"http://h.example/a"}},
      {"http://h.example/[2-3]z http://h.example/1z http://h.example/[1-4]z",
       {"http://h.example/2z", "http://h.example/3z", "http://h.example/1z",
        "http://h.example/4z"}},
      {"xhttp://h.example/a", {"http://h.example/a"}},
      // What the URL syntax rejects.
      {"http://h.example/%zz http://h.example/%4 http://h.example/#%zz", {}},
      {"http://h.example:80x/ http://[::1/ http://a{b}.example/ http://h%41.example/", {}},
      {"http://h.example/\x01 http://u\xc3\xa9@h.example/", {}},
      // What it accepts.
      {"http://h.example/?q=%zz http://h.example:99999/ http://[::1]:8080/a http://u@v@h.example/",
       {"http://h.example/?q=%zz", "http://h.example:99999/", "http://[::1]:8080/a",
        "http://u@v@h.example/"}},
      {"http://h.example/%41 http://h%C3%A9.example/ http://h\xc3\xa9.example/\xff",
       {"http://h.example/%41", "http://h%C3%A9.example/", "http://h\xc3\xa9.example/\xff"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractURLs(c.text), c.want) << c.text;
  }
}

TEST(ExtractURLs, EachURLExpandsToAtMostTheLimit) {
  auto urls = extractURLs("http://h.example/f[1-9999].bin http://h.example/g[1-2]x");
  // The limit applies to each URL on its own: 5000 of the 9999 from the first, then both from the
  // second.
  ASSERT_EQ(urls.size(), 5002u);
  EXPECT_EQ(urls[4999], "http://h.example/f5000.bin");
  EXPECT_EQ(urls.back(), "http://h.example/g2x");
}

// Many URLs that each expand fully, or one long URL that does: the whole result stays bounded.
TEST(ExtractURLs, OneTextYieldsABoundedResult) {
  std::string many;
  for (int i = 0; i < 40; ++i) many += "http://h.example/" + std::to_string(i) + "/[1-5000].bin ";
  auto urls = extractURLs(many);
  // The 40 URLs would give 200000 results. The last one kept belongs to number 19, the twentieth,
  // so the cap falls after 20 × 5000 = 100000.
  EXPECT_EQ(urls.size(), kMaxURLs);
  EXPECT_EQ(urls.back(), "http://h.example/19/5000.bin");

  const std::string longURL = "http://h.example/" + std::string(100000, 'a') + "[1-5000].bin";
  size_t bytes = 0;
  for (const auto& u : extractURLs(longURL)) bytes += u.size();
  // Uncapped, 5000 URLs of about 100 KB would come to some 500 MB. The extra longURL.size() allows
  // for one last URL that crosses the byte limit, and the lower bound below makes sure the list is
  // not cut far too early.
  EXPECT_LE(bytes, kMaxURLBytes + longURL.size());
  EXPECT_GT(bytes, kMaxURLBytes / 2);
}

}  // namespace
}  // namespace quenvar
