#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/log.hpp"
#include "base/redact.hpp"
#include "platform/desktop.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using test::readText;
using test::writeText;

TEST(RedactURLs, AddressesLoseUserInfoQueryAndFragment) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"HTTP 404 Not Found", "HTTP 404 Not Found"},
      {"invalid URL: http://alice:pw@host/a/b.zip?token=SECRET#frag",
       "invalid URL: http://host/a/b.zip"},
      {"invalid redirect location: https://h:8443/x?sig=abc then more",
       "invalid redirect location: https://h:8443/x then more"},
      {"HTTPS://U:P@H/?A=1", "HTTPS://H/"},
      {"via socks5://user:pass@127.0.0.1:1080 failed", "via socks5://127.0.0.1:1080 failed"},
      {"\"http://h/p?x=1\" and 'http://bob@h2/q#t'", "\"http://h/p\" and 'http://h2/q'"},
      {"two: http://a/?q=1, http://u@b/c", "two: http://a/ http://b/c"},
      {"an @ in the path stays: http://h/p@x/y", "an @ in the path stays: http://h/p@x/y"},
      {"no address? none: 50% done", "no address? none: 50% done"},
      {"http://h?k=v", "http://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURLs(c.text), c.want) << c.text;
}

class BoundLog : public ::testing::Test {
 protected:
  ~BoundLog() override { closeLogFile(); }

  // Lines "line 00001 ..." of 40 bytes each.
  static std::string lines(int count) {
    std::string s;
    for (int i = 1; i <= count; ++i) {
      std::string n = std::to_string(i);
      s += "line " + std::string(5 - n.size(), '0') + n + std::string(29, '.') + "\n";
    }
    return s;
  }

  test::TempHome home;
  const std::string path = home.path() + "/dravik.log";
};

TEST_F(BoundLog, ALogPastTheLimitKeepsItsNewerHalfFromALineStart) {
  const std::string old = lines(100);  // 4000 bytes
  writeText(path, old);
  ASSERT_TRUE(openLogFile(path));
  boundLogFile(3000);
  logLine("after the cut");
  closeLogFile();

  const std::string now = readText(path);
  // Up to the new line, which begins with its date and time.
  const std::string kept = now.substr(0, now.rfind('\n', now.find("after the cut")) + 1);
  EXPECT_EQ(kept.size(), 2000u) << "the newer half, lines 51 to 100";
  EXPECT_EQ(kept.substr(0, 10), "line 00051");
  EXPECT_EQ(old.substr(old.size() - kept.size()), kept);
  EXPECT_NE(now.find("after the cut\n"), std::string::npos) << "logging goes on in the kept file";
}

// A server's text quoted in a line (a playlist line, a reason phrase) cannot forge another line
// or act on the terminal that shows the log.
TEST_F(BoundLog, ControlCharactersAreWrittenAsVisibleEscapes) {
  ASSERT_TRUE(openLogFile(path));
  logLine("download failed: a.ts: bad METHOD\r2026/01/01 00:00:00 forged\n\x1b[2Jx\x7f\ty");
  closeLogFile();
  const std::string text = readText(path);
  EXPECT_EQ(text.substr(20),
            "download failed: a.ts: bad METHOD\\x0d2026/01/01 00:00:00 forged\\x0a\\x1b[2Jx\\x7f"
            "\\x09y\n");
}

TEST_F(BoundLog, ALogWithinTheLimitIsLeftAlone) {
  const std::string old = lines(100);
  writeText(path, old);
  ASSERT_TRUE(openLogFile(path));
  boundLogFile(4000);
  closeLogFile();
  EXPECT_EQ(readText(path), old);
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The descriptor of this process open on `path`, or -1.
int openDescriptorOf(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

TEST_F(BoundLog, ThePlatformsFilesKeepTheLogToItsUserAcrossTheCut) {
  writeText(path, lines(100));
  ::chmod(path.c_str(), 0644);  // as an earlier version left it
  auto privately = [](const std::string& p, const char* mode) { return openStream(p, mode, 0600); };
  ASSERT_TRUE(openLogFile(path, privately));
  EXPECT_EQ(modeOf(path), 0600u);
  boundLogFile(3000);
  logLine("after the cut");
  EXPECT_EQ(modeOf(path), 0600u);
  const int fd = openDescriptorOf(path);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a child program must not hold the log";
  closeLogFile();

  std::filesystem::remove(path);
  ASSERT_TRUE(openLogFile(path, privately));
  closeLogFile();
  EXPECT_EQ(modeOf(path), 0600u) << "a new log";
}

}  // namespace
}  // namespace quenvar
