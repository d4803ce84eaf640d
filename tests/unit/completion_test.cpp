/*
 * Tests what happens to a part file once its transfer is over, together with the checksum and date
 * rules applied on the way. finish() takes a host, a record and the path of the part file. The
 * fixture prepares all three in a temporary home, and the tests then look at both the folder and
 * the record, since the two have to agree after success and after failure. The fake host supplies
 * another name when the wanted one is taken. The remaining tests call verifyChecksum() and
 * parseHTTPDate() directly, with tables of accepted and refused input.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "model/download.hpp"
#include "support/temp_home.hpp"
#include "support/test_bytes.hpp"
#include "transfer/completion.hpp"
#include "transfer/host.hpp"

namespace quenvar {
namespace {

using test::hexDigest;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readText;
using test::writeText;

// The mismatch error for a checksum text whose digits are `want` and a file whose are `got`.
std::string mismatch(const std::string& want, const std::string& got) {
  return "checksum mismatch: expected " + want + ", got " + got;
}
constexpr int64_t kNov1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Knows only the folder: a name is taken when something of that name is in it.
class FakeHost : public TransferHost {
 public:
  // The answers from here to backoff() are neutral fillers that satisfy the interface; the tests
  // depend on uniqueName() alone.
  std::shared_ptr<const HttpClient> httpClient() override { return nullptr; }
  std::string userAgent() override { return ""; }
  std::string detectCategory(const std::string&) override { return "General"; }
  std::string categoryDir(const std::string&) override { return ""; }
  int retries() override { return 0; }
  int defaultConns() override { return 1; }
  std::shared_ptr<Limiter> globalLimiter() override { return nullptr; }
  bool backoff(const CancelToken&, std::chrono::milliseconds) override { return false; }

  std::string uniqueName(const std::string& dir, const std::string& name,
                         const Download* self) override {
    // Counted before anything else, so a test can tell whether finish() asked for another name at
    // all: 0 when the wanted name was free or the checksum failed first.
    ++calls;
    // The engine lock comes before a download's lock, so the caller must not hold it here.
    if (self && self->mu.try_lock()) {
      // Getting the lock proves that nobody held it. It is released at once because the probe
      // needs nothing from the record.
      self->mu.unlock();
    } else {
      ADD_FAILURE() << "uniqueName called without self or with its lock held";
    }
    // A dot that has a path separator after it belongs to a folder name, not to an extension: in
    // "v1.2/file" the separator follows the dot, so the whole name becomes the base and the
    // extension stays empty.
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.find_first_of("/\\", dot) != std::string::npos) {
      dot = std::string::npos;
    }
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    std::string candidate = name;
    // The name itself is tried first and the number goes before the extension: "a.zip", then "a
    // (1).zip", then "a (2).zip". The loop ends at the first name that is free.
    for (int n = 1;; ++n) {
      std::error_code ec;
      // symlink_status() looks at the link itself instead of following it, so a link whose target
      // is missing still makes its name taken.
      if (!fs::exists(fs::symlink_status(fs::path(dir) / candidate, ec))) return candidate;
      candidate = base + " (" + std::to_string(n) + ")" + ext;
    }
  }

  int calls = 0;
};

int64_t unixNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The file clock may count from another epoch than the system clock, so the time is converted
// before it is cut to whole seconds, the precision the date tests compare in.
int64_t mtimeOf(const std::string& path) {
  using namespace std::chrono;
  auto sys = file_clock::to_sys(fs::last_write_time(path));
  return duration_cast<seconds>(sys.time_since_epoch()).count();
}

void setMtime(const std::string& path, int64_t unixSeconds) {
  using namespace std::chrono;
  fs::last_write_time(path, file_clock::from_sys(sys_seconds(seconds(unixSeconds))));
}

// A download in `dir` whose transfer left a part file with `content` and one segment behind.
class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d.Dir = home.path();
    d.FileName = "a.zip";
    // The one segment is there to be observed: a completed download has an empty list, a failed
    // one still has its entry.
    d.Segments.push_back(std::make_shared<Segment>());
    part = home.path() + "/a.zip.part";
    writeText(part, content);
  }

  std::string at(const std::string& name) const { return home.path() + "/" + name; }

  test::TempHome home;
  FakeHost host;
  Download d;
  std::string part;
  std::string content = "abc";
};

TEST_F(CompletionTest, FreeNameIsKeptAndTheRecordShowsTheCompletion) {
  // Taken before the call, so that the completion time can be checked as lying between this moment
  // and the one after it.
  int64_t before = unixNow();
  ASSERT_FALSE(finish(host, d, part));
  EXPECT_EQ(host.calls, 0);
  EXPECT_EQ(d.FileName, "a.zip");
  EXPECT_EQ(readText(at("a.zip")), "abc");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(d.Segments.empty());
  // An HLS download arrives with size 0 and leaves with the file's length.
  EXPECT_EQ(d.Size, 3);
  EXPECT_GE(d.Completed, before);
  EXPECT_LE(d.Completed, unixNow());
}

TEST_F(CompletionTest, TakenNameMovesToTheFirstFreeVariant) {
  writeText(at("a.zip"), "old");
  writeText(at("a (1).zip"), "older");
  ASSERT_FALSE(finish(host, d, part));
  // One request is enough for two taken names, because the host searches on by itself until it
  // finds a free one.
  EXPECT_EQ(host.calls, 1);
  EXPECT_EQ(d.FileName, "a (2).zip");
  EXPECT_EQ(readText(at("a (2).zip")), "abc");
  EXPECT_EQ(readText(at("a.zip")), "old");
  EXPECT_EQ(readText(at("a (1).zip")), "older");
}

TEST_F(CompletionTest, DanglingLinkCountsAsTaken) {
  fs::create_symlink(at("nowhere"), at("a.zip"));
  ASSERT_FALSE(finish(host, d, part));
  EXPECT_EQ(d.FileName, "a (1).zip");
  // Renaming onto the link would have replaced it, so the link must still be there afterwards.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("a.zip"))));
}

TEST_F(CompletionTest, ChecksumMismatchKeepsTheFileUnfinishedUnderItsPartName) {
  // The digest of other content has the right length and form, so the algorithm is recognised and
  // the comparison itself has to fail. It is given in capitals with a label, while the error
  // quotes it bare and in lower case.
  const std::string wrong = hexDigest(EVP_sha256(), "abd");
  d.Checksum = "SHA256:" + toUpperASCII(wrong);
  d.Size = 3;
  Error err = finish(host, d, part);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), mismatch(wrong, hexDigest(EVP_sha256(), content)));
  EXPECT_TRUE(err.isFatal());
  EXPECT_EQ(readText(part), "abc");
  EXPECT_FALSE(fs::exists(at("a.zip")));
  // The checksum is settled before a final name is looked for, so the host is not asked and the
  // record keeps its name, segments and empty completion time.
  EXPECT_EQ(host.calls, 0);
  EXPECT_EQ(d.FileName, "a.zip");
  EXPECT_EQ(d.Segments.size(), 1u);
  EXPECT_EQ(d.Completed, 0);
}

TEST_F(CompletionTest, StreamRenamedToMP4KeepsAFailedFileUnderItsNewPartName) {
  // A stream's joined file was written under the part name of its first name.
  d.FileName = "a.mp4";
  // The 32 digits select MD5. The failing check ends finish() with an error, yet the content must
  // already be found under the part name that belongs to the new file name.
  d.Checksum = hexDigest(EVP_md5(), "abd");
  ASSERT_TRUE(finish(host, d, part));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(readText(at("a.mp4.part")), "abc");
  EXPECT_FALSE(fs::exists(at("a.mp4")));
}

TEST_F(CompletionTest, MatchingChecksumCompletes) {
  d.Checksum = "SHA256:" + toUpperASCII(hexDigest(EVP_sha256(), content));
  Error err = finish(host, d, part);
  EXPECT_FALSE(err) << err.message();
}

TEST_F(CompletionTest, LastModifiedInAnyFormSetsTheFileTime) {
  int files = 0;
  for (const char* lastMod : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                              "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(lastMod);
    // Each pass uses a fresh name and a fresh part file, because the previous finish() moved the
    // part away and left its result in the folder.
    std::string name = "f" + std::to_string(++files) + ".bin";
    d.FileName = name;
    d.LastMod = lastMod;
    writeText(part, content);
    ASSERT_FALSE(finish(host, d, part));
    EXPECT_EQ(mtimeOf(at(name)), kNov1994);
  }
}

TEST_F(CompletionTest, MissingOrUnparsableLastModifiedLeavesTheFileTime) {
  int files = 0;
  for (const char* lastMod : {"", "yesterday", "06 Nov 1994 08:49:37 GMT"}) {
    SCOPED_TRACE(lastMod);
    std::string name = "f" + std::to_string(++files) + ".bin";
    d.FileName = name;
    d.LastMod = lastMod;
    writeText(part, content);
    // A rename keeps the modification time, so a known old time on the part file must reappear on
    // the finished file when no usable date was given. The last text in the list fails for want of
    // a weekday.
    setMtime(part, 1000000000);
    ASSERT_FALSE(finish(host, d, part));
    EXPECT_EQ(mtimeOf(at(name)), 1000000000);
  }
}

TEST_F(CompletionTest, RenameThatKeepsFailingReturnsTheErrorAndChangesNothing) {
  // Without a part file no attempt to rename can succeed. The error is not fatal, unlike a
  // checksum mismatch, and the record keeps even its size of 10.
  fs::remove(part);
  d.Size = 10;
  Error err = finish(host, d, part);
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.message(), "rename " + part)) << err.message();
  EXPECT_FALSE(err.isFatal());
  EXPECT_EQ(d.FileName, "a.zip");
  EXPECT_EQ(d.Segments.size(), 1u);
  EXPECT_EQ(d.Size, 10);
  EXPECT_EQ(d.Completed, 0);
  EXPECT_FALSE(fs::exists(at("a.zip")));
}

TEST_F(CompletionTest, RenameRetriesUntilThePartFileAppears) {
  // The part file is away when finish() starts and comes back about 100 ms later, so the call
  // succeeds only if it is still retrying by then.
  fs::rename(part, at("held"));
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    fs::rename(at("held"), part);
  });
  Error err = finish(host, d, part);
  // Joined before the assertion: a failing ASSERT leaves the test, and destroying a thread that is
  // still joinable ends the whole program.
  release.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readText(at("a.zip")), "abc");
}

// The digits of a checksum text as the mismatch error quotes them: after the label, lower case.
std::string checksumDigitsOf(const std::string& checksum) {
  // Cut at the first colon, or not at all without one: "SHA256:AB" gives "ab" and "AB" gives "ab"
  // too.
  const size_t colon = checksum.find(':');
  return toLowerASCII(colon == std::string::npos ? checksum : checksum.substr(colon + 1));
}

TEST(Checksum, AlgorithmFollowsTheDigestLengthAlone) {
  test::TempHome home;
  const std::string path = home.path() + "/abc";
  writeText(path, "abc");
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Changes one digit and keeps the length, so the algorithm is still recognised and only the
  // comparison can fail. A final '0' becomes '1' and anything else becomes '0', so the result
  // always differs.
  auto wrongLast = [](std::string hex) {
    hex.back() = hex.back() == '0' ? '1' : '0';
    return hex;
  };
  struct Case {
    std::string checksum;
    bool matches;
  };
  // Recognised lengths are 32, 40 and 64 after the label is removed and outer blanks are trimmed.
  // A blank right after the colon counts, giving 65, and "a:b:" loses only "a:", giving 34; both
  // are accepted unchecked. Sixty-four times 'z' has a recognised length and therefore has to
  // match.
  const std::vector<Case> cases = {
      {md5, true},
      {"MD5:" + toUpperASCII(md5), true},
      {sha1, true},
      {"sha1:" + sha1, true},
      {"SHA256:" + toUpperASCII(sha256), true},
      {" \t" + sha256 + "\n", true},
      // Only the length counts: 64 digits under an md5 label are SHA-256.
      {"md5:" + sha256, true},
      // Not a recognised length, so accepted without reading the file.
      {"md5: " + sha256, true},
      {sha256.substr(1), true},
      {"a:b:" + md5, true},
      {"not a digest", true},
      {wrongLast(md5), false},
      {"sha1:" + wrongLast(sha1), false},
      {wrongLast(sha256), false},
      {std::string(64, 'z'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checksum);
    Error err = verifyChecksum(path, c.checksum);
    if (c.matches) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(startsWith(
          err.message(), "checksum mismatch: expected " + checksumDigitsOf(c.checksum) + ", got "))
          << err.message();
    }
  }
}

TEST(Checksum, StreamsFilesLargerThanTheReadBuffer) {
  test::TempHome home;
  const std::string path = home.path() + "/big";
  std::string data;
  // The odd length of 3145735 bytes cannot be a whole number of power-of-two blocks, so the last
  // read is a partial one. A digest over the wrong number of bytes would not match.
  data.reserve(3 * 1024 * 1024 + 7);
  for (size_t i = 0; i < 3 * 1024 * 1024 + 7; ++i) data += static_cast<char>((i * 131) >> 7);
  writeText(path, data);
  for (const EVP_MD* md : {EVP_md5(), EVP_sha1(), EVP_sha256()}) {
    EXPECT_FALSE(verifyChecksum(path, hexDigest(md, data)));
  }
  // An empty file has a digest of its own and must match it; reading no bytes is not an error.
  writeText(path, "");
  EXPECT_FALSE(verifyChecksum(path, hexDigest(EVP_sha256(), "")));
}

TEST(Checksum, UnreadableFileIsAFailureOnlyForARecognisedLength) {
  test::TempHome home;
  const std::string missing = home.path() + "/missing";
  const std::string sha256(64, '0');

  Error err = verifyChecksum(missing, sha256);
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.message(), "open " + missing + ": ")) << err.message();

  // With 63 digits, or none, there is nothing to compare, so the missing file is not noticed.
  EXPECT_FALSE(verifyChecksum(missing, sha256.substr(1)));
  EXPECT_FALSE(verifyChecksum(missing, ""));

  // A folder exists but has no content to read. That must be reported as a read problem, not as a
  // mismatch against the digest of nothing.
  err = verifyChecksum(home.path(), sha256);
  ASSERT_TRUE(err);
  EXPECT_FALSE(startsWith(err.message(), "checksum mismatch")) << err.message();
}

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // Two-digit years fall in either century: 94 is 1994 and 31 is 2031. The refused entries are
  // near misses, such as a long weekday in the short form, a one-digit day without its padding, a
  // day the month lacks, or a blank at either end.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNov1994},
      {"Sun Nov 06 08:49:37 1994", kNov1994},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Wednesday, 01-Jan-31 00:00:00 GMT", 1924992000},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 +0200", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {" Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:4a:37 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared as optionals, so the valid time 0 of 1 January 1970 stays distinct from no result.
    EXPECT_EQ(parseHTTPDate(c.text), c.want);
  }
}

}  // namespace
}  // namespace quenvar
