// The binary meets damaged or incomplete data files: it keeps what it cannot read, tells the
// page once, and makes a settings file complete enough that a second start can reach it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/api_client.hpp"
#include "support/kept_files.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::readText;
using test::writeText;

constexpr int kPort = 6874;
constexpr const char* kToken = "abcdefghijklmnopqrstuvwxyz012345";

class DamagedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::portAccepts(kPort)) GTEST_SKIP() << "port 6874 is taken by another program";
  }

  std::unique_ptr<ChildProcess> run(std::vector<std::string> args) {
    std::vector<std::string> argv{QUENVAR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(
        argv, std::vector<std::string>{"HOME=" + home.path(), "XDG_CONFIG_HOME="});
  }

  // Starts the binary and takes the token it serves with from its settings file.
  std::unique_ptr<ChildProcess> serve() {
    auto p = run({"--no-ui"});
    EXPECT_TRUE(test::waitUntil(15s, [] { return test::portAccepts(kPort); }));
    auto cfg = parseJSON(readText(file("config.json")));
    client = test::ApiClient{kPort, cfg ? cfg->value("token", std::string()) : std::string()};
    return p;
  }

  void stop(ChildProcess& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.waitExit(10s), std::optional<int>(0));
  }

  std::string file(const std::string& name) const { return home.configDir() + "/" + name; }
  std::vector<std::string> kept(const std::string& name) const {
    return test::keptFiles(home.configDir(), name);
  }
  Json state() { return client.get("/api/state").json(); }

  test::TempHome home;
  test::ApiClient client;
};

TEST_F(DamagedFiles, TruncatedListIsKeptBesideTheNewOneAndShownUntilDismissed) {
  writeText(file("config.json"),
            std::string(R"({"token":")") + kToken + R"(","proxyMode":"none"})");
  std::string list = R"({"items":[)";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) list += ',';
    const std::string n = std::to_string(i);
    list += R"({"id":"id)" + n + R"(","url":"http://127.0.0.1:9/f)" + n + R"(.bin","name":"f)" + n +
            R"(.bin","dir":"/srv/dl","cat":"General","size":1048576,)" +
            R"("status":"completed","queue":"main","added":1700000000,"kind":"http"})";
  }
  list += "]}";
  const std::string truncated = list.substr(0, list.size() * 2 / 3);
  writeText(file("downloads.json"), truncated);

  auto p = serve();
  Json s = state();
  EXPECT_EQ(s["downloads"], Json::array());
  auto names = kept("downloads.json");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(test::isKeptName(names[0], "downloads.json")) << names[0];
  EXPECT_EQ(s["damaged"], Json::array({names[0]}));
  EXPECT_NE(readText(file("dravik.log")).find(names[0]), std::string::npos);

  // The first save writes the new list; the kept file stays as it was.
  Json added = client
                   .post("/api/add", Json{{"items", {{{"url", "http://127.0.0.1:9/new.bin"}}}},
                                          {"start", false}})
                   .json();
  EXPECT_EQ(added["added"], 1);
  ASSERT_TRUE(test::waitUntil(10s, [&] {
    auto doc = parseJSON(readText(file("downloads.json")));
    return doc && (*doc)["items"].size() == 1;
  }));
  EXPECT_EQ(readText(home.configDir() + "/" + names[0]), truncated);
  EXPECT_EQ(state()["damaged"], Json::array({names[0]})) << "shown until dismissed";

  EXPECT_EQ(client.post("/api/dismiss", Json::object()).json(), (Json{{"ok", true}}));
  EXPECT_EQ(state()["damaged"], Json::array());
  stop(*p);

  // The next start finds a sound list: nothing more is kept and nothing is shown.
  auto again = serve();
  s = state();
  EXPECT_EQ(s["damaged"], Json::array());
  ASSERT_EQ(s["downloads"].size(), 1u);
  EXPECT_EQ(s["downloads"][0]["name"], "new.bin");
  EXPECT_EQ(kept("downloads.json"), names);
  EXPECT_EQ(readText(home.configDir() + "/" + names[0]), truncated);
  stop(*again);
}

TEST_F(DamagedFiles, DamagedSettingsAreKeptAndTheDefaultsWritten) {
  const std::string damaged = std::string(R"({"token":")") + kToken + R"(","proxyMode":"no)";
  writeText(file("config.json"), damaged);

  auto p = serve();
  auto cfg = parseJSON(readText(file("config.json")));
  ASSERT_TRUE(cfg) << "the defaults are written in its place";
  EXPECT_EQ(client.token.size(), 32u);
  EXPECT_NE(client.token, kToken);
  auto names = kept("config.json");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(readText(home.configDir() + "/" + names[0]), damaged);
  EXPECT_EQ(state()["damaged"], Json::array({names[0]}));
  EXPECT_NE(readText(file("dravik.log")).find(names[0]), std::string::npos);
  stop(*p);
}

TEST_F(DamagedFiles, SettingsWithoutATokenGetOneThatASecondStartUses) {
  writeText(file("config.json"), R"({"proxyMode":"none"})");
  auto first = serve();
  EXPECT_EQ(client.token.size(), 32u) << "the new token is written at start";

  auto second = run({"http://127.0.0.1:9/handed.bin", "--background"});
  EXPECT_EQ(second->waitExit(10s), std::optional<int>(0));
  Json s = state();
  ASSERT_EQ(s["downloads"].size(), 1u) << s.dump();
  EXPECT_EQ(s["downloads"][0]["name"], "handed.bin");
  EXPECT_EQ(s["damaged"], Json::array());
  stop(*first);
}

}  // namespace
}  // namespace quenvar
