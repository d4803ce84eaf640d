// The binary as a user meets it: started in a temporary home, stopped by a signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/json.hpp"
#include "support/api_client.hpp"
#include "support/nginx.hpp"
#include "support/other_user.hpp"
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

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& extraArgs = {"--no-ui"},
                                      const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv{QUENVAR_BINARY};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::vector<std::string> env{"HOME=" + home.path(), "XDG_CONFIG_HOME="};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<ChildProcess>(argv, env);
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

TEST_F(Startup, QuitSwitchEndsTheRunningInstanceAndWaitsForIt) {
  // Nothing serves: nothing to do, and nothing of the user's is written.
  EXPECT_EQ(start({"--quit"})->waitExit(10s), std::optional<int>(0));
  EXPECT_FALSE(std::filesystem::exists(home.configDir()));

  auto first = startServing();
  auto quit = start({"--quit"});
  EXPECT_EQ(quit->waitExit(15s), std::optional<int>(0));
  EXPECT_FALSE(test::portAccepts(kPort)) << "--quit returns once the address is free";
  EXPECT_EQ(first->waitExit(5s), std::optional<int>(0));
  const std::string log = readText(file("dravik.log"));
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("the running instance quit as asked"), std::string::npos) << log;
}

TEST_F(Startup, QuitSwitchWithAStaleTokenFailsAtOnceAndLeavesTheInstance) {
  auto first = startServing();
  auto cfg = parseJSON(readText(file("config.json")));
  ASSERT_TRUE(cfg);
  (*cfg)["token"] = "not-the-running-instances-token";
  test::writeText(file("config.json"), dumpJSON(*cfg));
  auto quit = start({"--quit"});
  EXPECT_EQ(quit->waitExit(8s), std::optional<int>(1));
  EXPECT_FALSE(first->waitExit(0ms)) << "the instance must keep running";
  EXPECT_NE(readText(file("dravik.log")).find("still serves"), std::string::npos);
  first->signal(SIGTERM);
  EXPECT_EQ(first->waitExit(5s), std::optional<int>(0));
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(Startup, TheDataFolderAndTheLogAreTheUsersAlone) {
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "left wide by an earlier version" : "new");
    if (earlier) {
      ::chmod(home.configDir().c_str(), 0755);
      ::chmod(file("dravik.log").c_str(), 0644);
    }
    auto p = startServing();
    EXPECT_EQ(modeOf(home.configDir()), 0700u);
    EXPECT_EQ(modeOf(file("dravik.log")), 0600u);
    p->signal(SIGTERM);
    EXPECT_EQ(p->waitExit(5s), std::optional<int>(0));
  }
}

TEST_F(Startup, AnotherUsersProgramOnThePortIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::OtherUserListener other(kPort);
  ASSERT_EQ(other.port(), kPort);
  auto p = start({"--no-ui", "http://alice:pa55@127.0.0.1:9/a.zip"});
  EXPECT_EQ(p->waitExit(20s), std::optional<int>(0));
  EXPECT_NE(readText(file("dravik.log")).find("another user's program holds 127.0.0.1:6874"),
            std::string::npos)
      << readText(file("dravik.log"));
  EXPECT_EQ(other.received(), "");
}

// A stream whose remux never ends: the stand-in ffmpeg records its PID and sleeps.
class KilledDuringARemux : public Startup {
 protected:
  void SetUp() override {
    Startup::SetUp();
    if (IsSkipped()) return;
    const std::string bin = home.path() + "/bin";
    std::filesystem::create_directories(bin);
    test::writeText(bin + "/ffmpeg", "#!/bin/sh\necho $$ > '" + pidFile() + "'\nexec sleep 60\n");
    ::chmod((bin + "/ffmpeg").c_str(), 0755);
    const char* path = std::getenv("PATH");
    pathEntry = "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin");
    test::writeText(nginx.root() + "/v/index.m3u8",
                    "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ns0.ts\n#EXTINF:1,\ns1.ts\n"
                    "#EXT-X-ENDLIST\n");
    test::writeText(nginx.root() + "/v/s0.ts", std::string(188 * 20, 'G'));
    test::writeText(nginx.root() + "/v/s1.ts", std::string(188 * 20, 'H'));
    test::writeText(file("config.json"),
                    R"({"token":")" + std::string(kToken) + R"(","proxyMode":"none"})");
  }
  void TearDown() override {
    if (remuxer > 0) ::kill(remuxer, SIGKILL);
  }

  std::string pidFile() const { return home.path() + "/ffmpeg.pid"; }

  static constexpr const char* kToken = "abcdefghijklmnopqrstuvwxyz012345";
  test::Nginx nginx;
  std::string pathEntry;
  pid_t remuxer = 0;
};

TEST_F(KilledDuringARemux, TheNextStartServesAtOnce) {
  auto first = start({"--no-ui", nginx.url("/v/index.m3u8")}, {pathEntry});
  ASSERT_TRUE(test::waitUntil(30s, [&] {
    remuxer = std::atoi(readText(pidFile()).c_str());
    return remuxer > 0;
  }));
  // The remuxer holds nothing of the program's: no socket, no file, no pipe but its output.
  std::set<std::string> held;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(remuxer) + "/fd")) {
    held.insert(fd.path().filename().string());
  }
  EXPECT_EQ(held, (std::set<std::string>{"0", "1", "2"}));

  first->signal(SIGKILL);
  ASSERT_TRUE(first->waitExit(5s));
  auto second = start({"--no-ui"}, {pathEntry});
  test::ApiReply state;
  EXPECT_TRUE(test::waitUntil(10s, [&] {
    // A short limit: a listener that nobody serves accepts and never answers.
    state = test::rawRequest(kPort, "GET", "/api/state?ev=2000000000",
                             {{"Host", "127.0.0.1:6874"}, {"X-Token", kToken}}, "", 2s);
    return state.status == 200;
  })) << "the new start could not take the address";
  EXPECT_TRUE(state.json().contains("build"));
  EXPECT_FALSE(second->waitExit(0ms)) << "the new start ended";
  second->signal(SIGTERM);
  EXPECT_EQ(second->waitExit(5s), std::optional<int>(0));
}

}  // namespace
}  // namespace quenvar
