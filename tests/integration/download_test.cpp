// Whole downloads through the binary: links given on the command line, fetched from a real
// nginx into a temporary home.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "base/json.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/test_bytes.hpp"

namespace quenvar {
namespace {

using test::randomBytes;

using namespace std::chrono_literals;
using test::ChildProcess;
using test::readText;

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::portAccepts(6874)) GTEST_SKIP() << "port 6874 is taken by another program";
  }

  void settings(const std::string& json) {
    test::writeText(home.configDir() + "/config.json", json);
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> links) {
    std::vector<std::string> argv{QUENVAR_BINARY, "--no-ui"};
    argv.insert(argv.end(), links.begin(), links.end());
    return std::make_unique<ChildProcess>(
        argv, std::vector<std::string>{"HOME=" + home.path(), "XDG_CONFIG_HOME="});
  }

  std::string downloads() const { return home.path() + "/Downloads"; }

  int partFiles() const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(downloads(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      n += it->path().extension() == ".part";
    }
    return n;
  }

  bool complete(const std::string& name, size_t size) const {
    std::error_code ec;
    return std::filesystem::file_size(downloads() + "/" + name, ec) == size && !ec;
  }

  test::TempHome home;
};

TEST_F(Downloads, CommandLineLinksDownloadWithinTheQueueLimits) {
  test::Nginx nginx(
      {.root = "", .serverConfig = "location /slow/ { limit_rate 1m; }", .tls = false});
  std::vector<std::string> bodies, links;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(randomBytes(2500000, i));
    test::writeText(nginx.root() + "/slow/f" + std::to_string(i) + ".bin", bodies.back());
    links.push_back(nginx.url("/slow/f" + std::to_string(i) + ".bin"));
  }
  settings(R"({"maxConcurrent":4,"conns":1,"proxyMode":"none",)"
           R"("queues":[{"id":"main","name":"Main","maxParallel":2}]})");
  auto p = start(links);
  int most = 0;
  bool done = test::waitUntil(60s, [&] {
    most = std::max(most, partFiles());
    for (int i = 0; i < 3; ++i) {
      if (!complete("f" + std::to_string(i) + ".bin", bodies[i].size())) return false;
    }
    return true;
  });
  ASSERT_TRUE(done) << "downloads did not complete";
  EXPECT_EQ(most, 2) << "the queue runs two at a time";
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(readText(downloads() + "/f" + std::to_string(i) + ".bin") == bodies[i]) << i;
  }
  p->signal(SIGTERM);
  ASSERT_EQ(p->waitExit(5s), std::optional<int>(0));
  auto list = parseJSON(readText(home.configDir() + "/downloads.json"));
  ASSERT_TRUE(list);
  for (const auto& item : (*list)["items"]) {
    EXPECT_EQ(item["status"], "completed");
    EXPECT_EQ(item["queue"], "main");
  }
}

// A requested range "bytes=a-b" as [a, b]; b is -1 for an open end.
std::pair<int64_t, int64_t> parseRange(const std::string& header) {
  std::string spec = header.substr(header.find('=') + 1);
  int64_t a = std::stoll(spec.substr(0, spec.find('-')));
  std::string tail = spec.substr(spec.find('-') + 1);
  return {a, tail.empty() ? -1 : std::stoll(tail)};
}

TEST_F(Downloads, KilledMidTransferResumesWithoutRefetchingRecordedBytes) {
  test::Nginx nginx(
      {.root = "", .serverConfig = "location /slow/ { limit_rate 3m; }", .tls = false});
  const std::string body = randomBytes(48 << 20, 11);
  test::writeText(nginx.root() + "/slow/big.bin", body);
  const std::string link = nginx.url("/slow/big.bin");
  settings(R"({"conns":4,"proxyMode":"none"})");

  // Run until the saved list records real progress, then kill without any chance to save.
  auto first = start({link});
  const std::string listPath = home.configDir() + "/downloads.json";
  std::vector<std::pair<int64_t, int64_t>> recorded;  // [s, p) per segment
  ASSERT_TRUE(test::waitUntil(30s, [&] {
    auto doc = parseJSON(readText(listPath));
    if (!doc || (*doc)["items"].empty() || !(*doc)["items"][0].contains("segs")) return false;
    recorded.clear();
    int64_t sum = 0;
    for (const auto& s : (*doc)["items"][0]["segs"]) {
      recorded.emplace_back(s["s"].get<int64_t>(), s["p"].get<int64_t>());
      sum += s["p"].get<int64_t>() - s["s"].get<int64_t>();
    }
    return sum > (8 << 20);
  }));
  first->signal(SIGKILL);
  first->waitExit(5s);
  const std::string savedList = readText(listPath);
  recorded.clear();
  const auto saved = parseJSON(savedList);
  ASSERT_TRUE(saved);
  for (const auto& seg : (*saved)["items"][0]["segs"]) {
    recorded.emplace_back(seg["s"].get<int64_t>(), seg["p"].get<int64_t>());
  }
  ASSERT_FALSE(complete("big.bin", body.size())) << "finished before it could be interrupted";
  const size_t logLinesBefore = [&] {
    std::istringstream in(nginx.accessLogOnceStill());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }();

  // The same link again resumes the paused entry.
  auto second = start({link});
  ASSERT_TRUE(test::waitUntil(60s, [&] { return complete("big.bin", body.size()); }))
      << "resume did not complete; list before: " << savedList;
  EXPECT_TRUE(readText(downloads() + "/big.bin") == body) << "the resumed file differs";

  std::istringstream in(nginx.accessLog());
  size_t lineNo = 0, ranged = 0;
  for (std::string line; std::getline(in, line);) {
    if (++lineNo <= logLinesBefore) continue;
    size_t q = line.find('"');
    ASSERT_NE(q, std::string::npos) << line;
    std::string range = line.substr(q + 1, line.rfind('"') - q - 1);
    ASSERT_FALSE(range.empty() || range == "-")
        << "an unranged request refetches everything: " << line;
    ++ranged;
    auto [a, b] = parseRange(range);
    for (auto [s, p] : recorded) {
      bool overlaps = a < p && (b < 0 || b >= s);
      EXPECT_FALSE(overlaps) << range << " overlaps recorded [" << s << ", " << p << ")";
    }
  }
  EXPECT_GT(ranged, 0u);
  second->signal(SIGTERM);
  EXPECT_EQ(second->waitExit(5s), std::optional<int>(0));
}

}  // namespace
}  // namespace quenvar
