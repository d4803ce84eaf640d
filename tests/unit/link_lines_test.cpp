#include "api/link_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenvar {
namespace {

using Strings = std::vector<std::string>;

Strings reasons(const LinkLines& read) {
  Strings out;
  for (const auto& r : read.rejected) out.push_back(r.line + " -> " + r.reason);
  return out;
}

TEST(LinkLines, EachLineIsAddedTakenAsHttpOrRejectedWithItsReason) {
  const LinkLines read = readLinkLines(
      "not a url\n"
      "ftp://files.example/a.iso\n"
      "127.0.0.1:8080/f.bin\r\n"
      "  see https://a.example/x.zip here  \n"
      "\n"
      "cdn.example.org/v/[1-2].ts\n"
      "localhost/a b\n"
      "[::1]:81/six\n"
      "https://a.example/x.zip\n"
      "example.org\n"
      "mailto:someone@example.org\n"
      "file.bin\n");
  EXPECT_EQ(read.urls, (Strings{"http://127.0.0.1:8080/f.bin", "https://a.example/x.zip",
                                "http://cdn.example.org/v/1.ts", "http://cdn.example.org/v/2.ts",
                                "http://localhost/a", "http://[::1]:81/six"}));
  // A host without a path could be any word with a dot, so it is not taken for a link.
  EXPECT_EQ(reasons(read),
            (Strings{"not a url -> notLink", "ftp://files.example/a.iso -> scheme",
                     "example.org -> notLink", "mailto:someone@example.org -> notLink",
                     "file.bin -> notLink"}));
}

TEST(LinkLines, RejectedLinesAreBoundedAndCutBetweenCharacters) {
  std::string text;
  for (size_t i = 0; i < kMaxRejectedLines + 5; ++i) text += "word " + std::to_string(i) + "\n";
  text += std::string(kMaxRejectedLineBytes - 1, 'x') + "\xd8\xa7\n";
  EXPECT_EQ(readLinkLines(text).rejected.size(), kMaxRejectedLines);

  const LinkLines one = readLinkLines(std::string(kMaxRejectedLineBytes - 1, 'x') + "\xd8\xa7");
  ASSERT_EQ(one.rejected.size(), 1u);
  EXPECT_EQ(one.rejected[0].line, std::string(kMaxRejectedLineBytes - 1, 'x'));
}

}  // namespace
}  // namespace quenvar
