// The binary driven over its local API as the page and a second start drive it: real
// downloads from nginx, a second start that hands its links over, and another build that
// replaces the running one.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/api_client.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/test_bytes.hpp"

namespace quenvar {
namespace {

using test::randomBytes;
using test::sha256Hex;

using namespace std::chrono_literals;
using test::ChildProcess;
using test::readText;
namespace fs = std::filesystem;

constexpr int kPort = 6874;

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::portAccepts(kPort)) GTEST_SKIP() << "port 6874 is taken by another program";
    // Stand-ins for the browser and the file opener record how they were called.
    fs::create_directories(bin());
    for (const char* name : {"microsoft-edge", "xdg-open", "systemctl", "shutdown"}) {
      const std::string path = bin() + "/" + name;
      test::writeText(path,
                      "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> \"" + record() + "\"\n");
      ::chmod(path.c_str(), 0755);
    }
  }

  std::string bin() const { return home.path() + "/bin"; }
  std::string record() const { return home.path() + "/calls.txt"; }

  std::unique_ptr<ChildProcess> run(const std::string& binary, std::vector<std::string> args) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    return std::make_unique<ChildProcess>(
        argv, std::vector<std::string>{"HOME=" + home.path(), "XDG_CONFIG_HOME=",
                                       "PATH=" + bin() + ":" + (path ? path : "/usr/bin:/bin")});
  }

  std::unique_ptr<ChildProcess> serve(const std::string& binary, std::vector<std::string> args) {
    auto p = run(binary, std::move(args));
    EXPECT_TRUE(test::waitUntil(15s, [] { return test::portAccepts(kPort); }));
    auto cfg = parseJSON(readText(home.configDir() + "/config.json"));
    if (cfg) client = test::ApiClient{kPort, (*cfg)["token"].get<std::string>()};
    return p;
  }

  Json state() { return client.get("/api/state").json(); }

  // The view of the download with this id in the current state, or null.
  Json view(const std::string& id) {
    const Json s = state();
    for (const auto& v : s["downloads"]) {
      if (v["id"] == id) return v;
    }
    return Json();
  }

  bool viewHas(const std::string& id, const std::string& key, const Json& value,
               std::chrono::milliseconds limit = 15s) {
    return test::waitUntil(limit, [&] {
      Json v = view(id);
      return v.is_object() && v.value(key, Json()) == value;
    });
  }

  Json action(const std::string& op, const std::vector<std::string>& ids,
              const std::string& queue = "", bool files = false) {
    return client
        .post("/api/action", Json{{"op", op}, {"ids", ids}, {"queue", queue}, {"files", files}})
        .json();
  }

  // Adds links through the API and returns the ids of the new entries.
  std::vector<std::string> add(const std::vector<std::string>& urls, bool start = true) {
    Json items = Json::array();
    for (const auto& u : urls) items.push_back({{"url", u}});
    size_t before = state()["downloads"].size();
    Json r = client.post("/api/add", Json{{"items", items}, {"start", start}}).json();
    EXPECT_EQ(r["added"], urls.size());
    std::vector<std::string> ids;
    Json dls = state()["downloads"];
    for (size_t i = before; i < dls.size(); ++i) ids.push_back(dls[i]["id"]);
    return ids;
  }

  std::string calls() const { return readText(record()); }

  // Saves the settings as the page does, with the CA file changed.
  void setCAFile(const std::string& path) {
    Json cfg = state()["config"];
    cfg["caFile"] = path;
    EXPECT_EQ(client.post("/api/config", cfg).json(), (Json{{"ok", true}}));
  }

  test::TempHome home;
  test::ApiClient client;
};

TEST_F(Api, DrivesRealDownloads) {
  test::Nginx nginx({.root = "", .serverConfig = "location /slow/ { limit_rate 50k; }"});
  const std::string body(8 << 20, 'x');
  for (const char* name : {"/slow/a.bin", "/slow/b.bin", "/slow/c.bin", "/fast.bin"}) {
    test::writeText(nginx.root() + name, body);
  }
  test::writeText(home.configDir() + "/config.json",
                  R"({"token":"abcdefghijklmnopqrstuvwxyz012345","conns":2,"proxyMode":"none",)"
                  R"("maxConcurrent":4})");
  auto p = serve(QUENVAR_BINARY, {"--no-ui"});

  Json probed = client.post("/api/probe", Json{{"url", nginx.url("/slow/a.bin")}}).json();
  EXPECT_EQ(probed["fileName"], "a.bin") << probed.dump();
  EXPECT_EQ(probed["size"], body.size());
  EXPECT_EQ(probed["resumable"], true);
  Json expanded =
      client.post("/api/expand", Json{{"Text", "see http://x.test/f[1-2].bin."}}).json();
  EXPECT_EQ(expanded["urls"], (Json{"http://x.test/f1.bin", "http://x.test/f2.bin"}));

  auto ids = add({nginx.url("/slow/a.bin"), nginx.url("/slow/b.bin")});
  ASSERT_EQ(ids.size(), 2u);
  const std::string a = ids[0], b = ids[1];
  ASSERT_TRUE(viewHas(a, "status", "downloading"));
  ASSERT_TRUE(viewHas(b, "status", "downloading"));
  EXPECT_TRUE(test::waitUntil(10s, [&] { return state()["speed"].get<int64_t>() > 0; }));
  EXPECT_EQ(state()["running"], (Json{{"main", true}}));

  // Turbo on a running download restarts it at once with 32 connections; unturbo brings it
  // back to the default, still running.
  action("turbo", {a});
  EXPECT_TRUE(viewHas(a, "turbo", true));
  EXPECT_TRUE(viewHas(a, "conns", 32));
  EXPECT_TRUE(viewHas(a, "status", "downloading"));
  action("unturbo", {a});
  EXPECT_TRUE(viewHas(a, "turbo", false));
  EXPECT_TRUE(viewHas(a, "conns", 0));
  EXPECT_TRUE(viewHas(a, "status", "downloading"));

  action("pause", {b});
  EXPECT_TRUE(viewHas(b, "status", "paused"));
  action("start", {b});
  EXPECT_TRUE(viewHas(b, "status", "downloading"));
  client.post("/api/props", Json{{"id", b}, {"limitKB", 20}, {"referer", "http://ref/"}});
  EXPECT_TRUE(viewHas(b, "limitKB", 20));
  EXPECT_TRUE(viewHas(b, "referer", "http://ref/"));

  // A new address for a running download: it stops, takes the address and runs again.
  EXPECT_EQ(
      client.post("/api/url", Json{{"id", a}, {"url", nginx.url("/slow/c.bin")}, {"resume", true}})
          .json(),
      (Json{{"ok", true}}));
  EXPECT_TRUE(viewHas(a, "url", nginx.url("/slow/c.bin")));
  EXPECT_TRUE(viewHas(a, "status", "downloading"));

  action("pauseAll", {});
  EXPECT_TRUE(viewHas(a, "status", "paused"));
  EXPECT_TRUE(viewHas(b, "status", "paused"));
  EXPECT_EQ(state()["running"], (Json{{"main", false}}));
  action("enqueue", {a, b});
  EXPECT_TRUE(viewHas(a, "status", "queued"));
  std::this_thread::sleep_for(1500ms);  // a tick passes: the stopped queue starts nothing
  EXPECT_EQ(view(a)["status"], "queued");
  action("startQueue", {}, "main");
  EXPECT_TRUE(viewHas(a, "status", "downloading"));
  action("stopQueue", {}, "main");
  EXPECT_TRUE(viewHas(a, "status", "queued"));

  // A small file completes; it can be opened; clearDone drops it from the list only.
  auto fast = add({nginx.url("/fast.bin")})[0];
  ASSERT_TRUE(viewHas(fast, "status", "completed", 30s));
  const std::string finalPath = home.path() + "/Downloads/fast.bin";
  EXPECT_EQ(client.post("/api/open", Json{{"id", fast}}).json(), (Json{{"ok", true}}));
  EXPECT_TRUE(test::waitUntil(5s, [&] {
    return calls().find("xdg-open " + finalPath) != std::string::npos;
  })) << calls();
  action("clearDone", {});
  EXPECT_TRUE(view(fast).is_null());
  EXPECT_TRUE(fs::exists(finalPath));

  // Remove deletes the unfinished data; restart begins again from zero.
  action("startQueue", {}, "main");
  EXPECT_TRUE(viewHas(b, "status", "downloading"));
  EXPECT_TRUE(test::waitUntil(10s, [&] { return view(b)["dl"].get<int64_t>() > 0; }));
  action("remove", {b}, "", true);
  EXPECT_TRUE(view(b).is_null());
  EXPECT_FALSE(fs::exists(home.path() + "/Downloads/b.bin.part"));
  action("restart", {a});
  EXPECT_TRUE(viewHas(a, "status", "downloading"));

  EXPECT_EQ(client.post("/api/config", Json::object()).json(), (Json{{"ok", true}}));
  Json cfg = state()["config"];
  EXPECT_EQ(cfg["maxConcurrent"], 1);
  EXPECT_EQ(cfg["token"], "");
  EXPECT_EQ(cfg["proxyMode"], "system");

  auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(client.postRaw("/api/quit", "").json(), (Json{{"ok", true}}));
  EXPECT_FALSE(p->waitExit(50ms)) << "stopped before the reply's grace time";
  EXPECT_EQ(p->waitExit(10s), std::optional<int>(0));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
}

TEST_F(Api, AServerSignedByTheUsersOwnCAIsTrustedThroughTheCAFileSetting) {
  test::Nginx nginx({.root = "", .serverConfig = "", .tls = true});
  const std::string body = randomBytes(3 << 20, 11);
  test::writeText(nginx.root() + "/f.bin", body);
  test::writeText(home.configDir() + "/config.json",
                  R"({"token":"abcdefghijklmnopqrstuvwxyz012345","conns":4,"proxyMode":"none",)"
                  R"("retries":0})");
  auto p = serve(QUENVAR_BINARY, {"--no-ui"});
  const std::string id = add({nginx.url("/f.bin")})[0];
  EXPECT_TRUE(viewHas(id, "error",
                      "the server's certificate is not trusted: unable to get local issuer "
                      "certificate"))
      << view(id).dump();

  // A file that is not there is said, never passed over.
  const std::string missing = home.path() + "/missing.pem";
  setCAFile(missing);
  action("start", {id});
  EXPECT_TRUE(
      viewHas(id, "error", "the CA file " + missing + " cannot be read: No such file or directory"))
      << view(id).dump();

  setCAFile(nginx.caFile());
  action("start", {id});
  ASSERT_TRUE(viewHas(id, "status", "completed", 30s)) << view(id).dump();
  EXPECT_TRUE(readText(home.path() + "/Downloads/f.bin") == body);
  EXPECT_EQ(state()["config"]["caFile"], nginx.caFile());
  EXPECT_EQ(client.postRaw("/api/quit", "").json(), (Json{{"ok", true}}));
  EXPECT_EQ(p->waitExit(10s), std::optional<int>(0));
  EXPECT_EQ((*parseJSON(readText(home.configDir() + "/config.json")))["caFile"], nginx.caFile());
}

TEST_F(Api, AFileFailingItsChecksumStaysUnfinishedUntilARestartFetchesItRight) {
  test::Nginx nginx;
  const std::string good = randomBytes(5 << 20, 12);
  std::string bad = good;
  bad[bad.size() / 2] ^= 1;
  test::writeText(nginx.root() + "/f.bin", bad);
  test::writeText(home.configDir() + "/config.json",
                  R"({"token":"abcdefghijklmnopqrstuvwxyz012345","conns":4,"proxyMode":"none"})");
  auto p = serve(QUENVAR_BINARY, {"--no-ui"});
  Json r =
      client
          .post("/api/add",
                Json{{"items",
                      {{{"url", nginx.url("/f.bin")}, {"checksum", "sha256:" + sha256Hex(good)}}}},
                     {"start", true}})
          .json();
  ASSERT_EQ(r["added"], 1) << r.dump();
  const std::string id = state()["downloads"][0]["id"];
  const std::string final = home.path() + "/Downloads/f.bin";
  ASSERT_TRUE(viewHas(id, "status", "error", 30s)) << view(id).dump();
  EXPECT_EQ(view(id)["error"],
            "checksum mismatch: expected " + sha256Hex(good) + ", got " + sha256Hex(bad));
  EXPECT_FALSE(fs::exists(final)) << "a wrong file never takes the final name";
  EXPECT_TRUE(readText(final + ".part") == bad);

  // The server is put right; a restart fetches the file again and it completes.
  test::writeText(nginx.root() + "/f.bin", good);
  action("restart", {id});
  ASSERT_TRUE(viewHas(id, "status", "completed", 30s)) << view(id).dump();
  EXPECT_TRUE(readText(final) == good);
  EXPECT_FALSE(fs::exists(final + ".part"));
  EXPECT_EQ(client.postRaw("/api/quit", "").json(), (Json{{"ok", true}}));
  EXPECT_EQ(p->waitExit(10s), std::optional<int>(0));
}

TEST_F(Api, SecondStartHandsOverAndAnotherBuildReplaces) {
  test::Nginx nginx({.root = "", .serverConfig = "location /slow/ { limit_rate 100k; }"});
  test::writeText(nginx.root() + "/slow/big.bin", std::string(4 << 20, 'y'));
  test::writeText(home.configDir() + "/config.json",
                  R"({"token":"abcdefghijklmnopqrstuvwxyz012345","proxyMode":"none"})");
  auto first = serve(QUENVAR_BINARY, {"--background"});
  EXPECT_EQ(calls(), "");

  // Same build with a link and --background: the link joins the first queue, which starts;
  // no window is asked for.
  auto second = run(QUENVAR_BINARY, {nginx.url("/slow/big.bin"), "--background"});
  EXPECT_EQ(second->waitExit(10s), std::optional<int>(0));
  Json s = state();
  ASSERT_EQ(s["downloads"].size(), 1u);
  const std::string id = s["downloads"][0]["id"];
  EXPECT_EQ(s["downloads"][0]["queue"], "main");
  EXPECT_EQ(s["running"]["main"], true);
  EXPECT_TRUE(viewHas(id, "status", "downloading"));
  EXPECT_EQ(calls(), "");

  // Without arguments it only asks for the window.
  auto third = run(QUENVAR_BINARY, {});
  EXPECT_EQ(third->waitExit(10s), std::optional<int>(0));
  EXPECT_TRUE(test::waitUntil(5s, [&] {
    return calls().find("microsoft-edge ") != std::string::npos &&
           calls().find("http://127.0.0.1:6874/") != std::string::npos;
  })) << calls();

  // Another build asks the running one to quit and takes the address; the running download
  // arrives paused.
  auto t0 = std::chrono::steady_clock::now();
  auto other = run(QUENVAR_OTHER_BUILD, {"--background"});
  EXPECT_EQ(first->waitExit(12s), std::optional<int>(0));
  ASSERT_TRUE(test::waitUntil(12s, [&] { return state()["build"] == "test.other"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
  EXPECT_EQ(view(id)["status"], "paused");
  EXPECT_GT(view(id)["dl"].get<int64_t>(), 0);

  client.postRaw("/api/quit", "");
  EXPECT_EQ(other->waitExit(10s), std::optional<int>(0));
}

TEST_F(Api, QueueAfterActionsReachThePlatform) {
  test::Nginx nginx;
  for (const char* name : {"/1.bin", "/2.bin", "/3.bin"}) {
    test::writeText(nginx.root() + name, std::string(100000, 'z'));
  }
  const std::string token = "abcdefghijklmnopqrstuvwxyz012345";
  test::writeText(home.configDir() + "/config.json",
                  R"({"token":")" + token +
                      R"(","proxyMode":"none","queues":[)"
                      R"({"id":"main","name":"Main","maxParallel":3,"action":"exit"},)"
                      R"({"id":"q2","name":"Off","maxParallel":3,"action":"shutdown"},)"
                      R"({"id":"q3","name":"Nap","maxParallel":3,"action":"sleep"}]})");

  // The first queue ends the process in order once its only download is done.
  auto p = run(QUENVAR_BINARY, {"--no-ui", nginx.url("/1.bin")});
  EXPECT_EQ(p->waitExit(30s), std::optional<int>(0));
  EXPECT_TRUE(readText(home.path() + "/Downloads/1.bin") == std::string(100000, 'z'));
  auto list = parseJSON(readText(home.configDir() + "/downloads.json"));
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["items"][0]["status"], "completed");

  auto q = serve(QUENVAR_BINARY, {"--no-ui"});
  for (const auto& [queue, file] : {std::pair{"q2", "/2.bin"}, std::pair{"q3", "/3.bin"}}) {
    client.post("/api/add",
                Json{{"items", {{{"url", nginx.url(file)}}}}, {"start", true}, {"queue", queue}});
  }
  EXPECT_TRUE(test::waitUntil(20s, [&] {
    return calls().find("shutdown -h +1 Quenvar: downloads finished\n") != std::string::npos &&
           calls().find("systemctl suspend\n") != std::string::npos;
  })) << calls();
  EXPECT_EQ(state()["power"], "shutdown");
  EXPECT_EQ(client.post("/api/power/cancel", Json::object()).json(), (Json{{"ok", true}}));
  EXPECT_EQ(state()["power"], "");
  EXPECT_NE(calls().find("shutdown -c\n"), std::string::npos) << calls();
  client.postRaw("/api/quit", "");
  EXPECT_EQ(q->waitExit(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace quenvar
