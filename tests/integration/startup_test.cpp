// The binary as a user meets it: started in a temporary home, stopped by a signal.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "base/json.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::readText;
using test::TempHome;

constexpr int kPort = 6874;

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::portAccepts(kPort)) GTEST_SKIP() << "port 6874 is taken by another program";
  }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& extraArgs = {"--no-ui"}) {
    std::vector<std::string> argv{QUENVAR_BINARY};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return std::make_unique<ChildProcess>(
        argv, std::vector<std::string>{"HOME=" + home.path(), "XDG_CONFIG_HOME="});
  }

  std::unique_ptr<ChildProcess> startServing() {
    auto p = start();
    EXPECT_TRUE(test::waitUntil(10s, [] { return test::portAccepts(kPort); }));
    return p;
  }

  std::string file(const std::string& name) const { return home.configDir() + "/" + name; }

  TempHome home;
};

TEST_F(Startup, FirstStartWritesSettingsServesAndStopsOnTerm) {
  auto p = startServing();
  auto cfg = parseJSON(readText(file("config.json")));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["token"].get<std::string>().size(), 32u);
  EXPECT_EQ((*cfg)["baseDir"], home.path() + "/Downloads");
  EXPECT_TRUE(std::filesystem::exists(file("dravik.log")));

  auto sent = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  auto status = p->waitExit(5s);
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  EXPECT_EQ(readText(file("downloads.json")), R"({"items":[]})");
  EXPECT_FALSE(test::portAccepts(kPort));

  // A second start reads the same settings.
  auto again = startServing();
  EXPECT_EQ((*parseJSON(readText(file("config.json"))))["token"], (*cfg)["token"]);
  again->signal(SIGINT);
  EXPECT_EQ(again->waitExit(5s), std::optional<int>(0));
}

TEST_F(Startup, SecondStartLeavesTheAddressToTheFirst) {
  auto first = startServing();
  auto second = start();
  EXPECT_EQ(second->waitExit(10s), std::optional<int>(0));
  EXPECT_FALSE(first->waitExit(0ms)) << "the first instance must keep running";
  EXPECT_TRUE(test::portAccepts(kPort));
  first->signal(SIGTERM);
  EXPECT_EQ(first->waitExit(5s), std::optional<int>(0));
}

TEST_F(Startup, ListOfAnEarlierRunIsSavedWithRunningEntriesPausedAndSecretsProtected) {
  test::writeText(file("downloads.json"),
                  R"({"items":[{"id":"a1","url":"http://127.0.0.1/a","cookie":"sid=plain-cookie",)"
                  R"("name":"a.zip","status":"downloading","segs":[{"s":0,"e":99,"p":50}]},)"
                  R"({"id":"b2","url":"http://127.0.0.1/b","name":"b.zip","status":"queued",)"
                  R"("force":true}]})");
  auto p = startServing();
  p->signal(SIGTERM);
  ASSERT_EQ(p->waitExit(5s), std::optional<int>(0));

  std::string saved = readText(file("downloads.json"));
  EXPECT_EQ(saved.find("plain-cookie"), std::string::npos) << saved;
  auto doc = parseJSON(saved);
  ASSERT_TRUE(doc);
  const auto& items = (*doc)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["status"], "paused");
  EXPECT_EQ(items[0]["segs"][0]["p"], 50);
  EXPECT_EQ(items[1]["status"], "queued");
  EXPECT_EQ(items[1]["force"], true);
}

TEST_F(Startup, CommandLineLinksAreAddedToTheFirstQueue) {
  auto p = start({"--no-ui", "http://127.0.0.1:9/files/a.zip", "FTP://127.0.0.1/b.zip",
                  "https://127.0.0.1:9/v/index.m3u8"});
  ASSERT_TRUE(test::waitUntil(10s, [] { return test::portAccepts(kPort); }));
  p->signal(SIGTERM);
  ASSERT_EQ(p->waitExit(5s), std::optional<int>(0));
  auto doc = parseJSON(readText(file("downloads.json")));
  ASSERT_TRUE(doc);
  const auto& items = (*doc)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "a.zip");
  EXPECT_EQ(items[0]["queue"], "main");
  EXPECT_EQ(items[0]["dir"], home.path() + "/Downloads");
  EXPECT_EQ(items[1]["name"], "index.ts");
  EXPECT_EQ(items[1]["kind"], "hls");
}

}  // namespace
}  // namespace quenvar
