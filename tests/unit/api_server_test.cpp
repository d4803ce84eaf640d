// The routes, guards and endpoints of the local API, over real sockets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/strings.hpp"
#include "support/api_server_fixture.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ApiReply;
using test::ApiServerTest;
using test::eventually;
using test::rawRequest;
namespace fs = std::filesystem;

std::string statusOf(const Download& d) {
  std::lock_guard lock(d.mu);
  return d.Status;
}

TEST_F(ApiServerTest, GuardChecksHostThenOriginThenToken) {
  const std::string token = client.token;
  struct Case {
    const char* name;
    std::string host, origin, xtoken;
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"page host", "127.0.0.1:6874", "", token, 200, nullptr},
      {"localhost", "localhost:6874", "", token, 200, nullptr},
      {"own origin", "127.0.0.1:6874", "http://127.0.0.1:6874", token, 200, nullptr},
      {"localhost origin", "localhost:6874", "http://localhost:6874", token, 200, nullptr},
      {"origin of the other name", "127.0.0.1:6874", "http://localhost:6874", token, 403,
       "bad origin\n"},
      {"web origin, right token", "127.0.0.1:6874", "https://evil.example", token, 403,
       "bad origin\n"},
      {"web origin, no token", "127.0.0.1:6874", "https://evil.example", "", 403, "bad origin\n"},
      {"extension origin", "127.0.0.1:6874", "chrome-extension://abc", token, 403, "bad origin\n"},
      {"no port", "localhost", "", token, 403, "bad host\n"},
      {"upper case", "LOCALHOST:6874", "", token, 403, "bad host\n"},
      {"ipv6", "[::1]:6874", "", token, 403, "bad host\n"},
      {"other port", "127.0.0.1:80", "", token, 403, "bad host\n"},
      {"rebinding name", "evil.example:6874", "", token, 403, "bad host\n"},
      {"no token", "127.0.0.1:6874", "", "", 401, "unauthorized\n"},
      {"token in capitals", "127.0.0.1:6874", "", toUpperASCII(token), 401, "unauthorized\n"},
      {"token with a suffix", "127.0.0.1:6874", "", token + "x", 401, "unauthorized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HeaderList headers = {{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (!c.xtoken.empty()) headers.emplace_back("X-Token", c.xtoken);
    ApiReply r = rawRequest(client.port, "GET", "/api/state", headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.body.find(token), std::string::npos);
    } else {
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
  }
  // A preflight to the API carries no token and is refused like any request.
  ApiReply preflight = rawRequest(client.port, "OPTIONS", "/api/add", {{"Host", "127.0.0.1:6874"}});
  EXPECT_EQ(preflight.status, 401);
}

TEST_F(ApiServerTest, ExtensionRoutesAcceptExtensionOriginsOnly) {
  struct Case {
    const char* name;
    std::string method, path, host, origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"ping by plain GET", "GET", "/ext/ping", "127.0.0.1:6874", "", 200},
      {"ping by POST without origin", "POST", "/ext/ping", "127.0.0.1:6874", "", 403},
      {"ping from a web page", "GET", "/ext/ping", "127.0.0.1:6874", "https://evil.example", 403},
      {"ping from firefox", "GET", "/ext/ping", "127.0.0.1:6874", "moz-extension://x", 200},
      {"ping from edge", "GET", "/ext/ping", "localhost:6874", "edge-extension://x", 200},
      {"ping with a bad host", "GET", "/ext/ping", "127.0.0.1:80", "chrome-extension://x", 403},
      {"add by plain GET", "GET", "/ext/add", "127.0.0.1:6874", "", 403},
      {"batch from a web page", "POST", "/ext/batch", "127.0.0.1:6874", "http://127.0.0.1:6874",
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HeaderList headers = {{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    ApiReply r = rawRequest(client.port, c.method, c.path, headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
      continue;
    }
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
    EXPECT_EQ(r.has("Access-Control-Allow-Origin"), !c.origin.empty());
    EXPECT_EQ(r.json(),
              (Json{{"ok", true}, {"api", 1}, {"intercept", true}, {"version", "1.0.0"}}));
  }

  ApiReply pre = rawRequest(client.port, "OPTIONS", "/ext/add",
                            {{"Host", "127.0.0.1:6874"}, {"Origin", "chrome-extension://abc"}},
                            "{\"url\":\"http://127.0.0.1:9/x.bin\"}");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "chrome-extension://abc");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(pre.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre.header("Access-Control-Max-Age"), "600");
  EXPECT_TRUE(order().empty());  // the handler did not run
}

TEST_F(ApiServerTest, PageServesTheTokenOnceAndEverythingElseIs404) {
  for (const char* target : {"/", "/?lang=en"}) {
    ApiReply page = rawRequest(client.port, "GET", target, {{"Host", "localhost:6874"}});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Cache-Control"), "no-store");
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page.header("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_NE(page.body.find("\"" + client.token + "\""), std::string::npos);
    EXPECT_EQ(page.body.find("__TOKEN__"), std::string::npos);
  }
  struct Case {
    std::string path, host;
  };
  for (const Case& c : std::vector<Case>{{"/", "127.0.0.1:80"},
                                         {"/", "[::1]:6874"},
                                         {"/index.html", "127.0.0.1:6874"},
                                         {"/api/state/", "127.0.0.1:6874"},
                                         {"/api", "127.0.0.1:6874"},
                                         {"/ext/", "127.0.0.1:6874"}}) {
    SCOPED_TRACE(c.path + " " + c.host);
    ApiReply r =
        rawRequest(client.port, "GET", c.path, {{"Host", c.host}, {"X-Token", client.token}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.body.find(client.token), std::string::npos);
  }
}

TEST_F(ApiServerTest, BadBodiesAnswer400AndChangeNothing) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  std::string huge = "{\"items\":[";
  while (huge.size() <= kMaxBody) huge += "{\"url\":\"http://127.0.0.1:9/a.bin\"},";
  huge += "{}]}";
  const std::vector<std::string> bodies = {
      "",
      "{",
      "nonsense",
      "[]",
      "{\"items\":\"x\"}",
      "{\"items\":[{\"url\":5}]}",
      "{\"conns\":1e400}",
      "{\"conns\":99999999999999999999}",
      "{\"ids\":[1,2]}",
      "{\"url\":\"\xff\xfe\"}",
      deep,
      huge,
  };
  for (const char* path : {"/api/add", "/api/action", "/api/props", "/api/config", "/api/url",
                           "/api/open", "/api/probe", "/api/expand"}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::string(path) + " with " + body.substr(0, 40));
      ApiReply r = client.postRaw(path, body);
      if (std::string(path) == "/api/open" && r.status == 404) {
        EXPECT_EQ(r.body, "404 page not found\n");  // decoded, but names no download
      } else if (r.status == 200) {
        // A body that decodes may still be a logical failure, never a success that changed
        // anything.
        EXPECT_TRUE(r.json().is_object()) << r.body;
      } else {
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "bad json\n");
      }
    }
  }
  EXPECT_TRUE(order().empty());
  EXPECT_EQ(
      client.post("/api/add", Json::parse(R"({"items":[{"url":"http://127.0.0.1:9/a.bin"}]})"))
          .json(),
      (Json{{"added", 1}}));
  // Only the first value counts; what follows it is ignored.
  EXPECT_EQ(client.postRaw("/api/add", R"({"items":[{"url":"http://127.0.0.1:9/b.bin"}]} trailing)")
                .json(),
            (Json{{"added", 1}}));
  EXPECT_EQ(client.get("/api/config").status, 400);
}

TEST_F(ApiServerTest, StateReportsEventsAfterTheCursor) {
  Json empty = client.get("/api/state").json();
  EXPECT_EQ(empty["downloads"], Json::array());
  EXPECT_EQ(empty["speed"], 0);
  EXPECT_EQ(empty["running"], Json::object());
  EXPECT_EQ(empty["events"], nullptr);
  EXPECT_EQ(empty["batch"], nullptr);
  EXPECT_EQ(empty["build"], "20261031.0901");
  EXPECT_EQ(empty["version"], "1.0.0");
  EXPECT_EQ(empty["config"]["token"], "");
  std::vector<std::string> keys;
  for (auto it = empty.begin(); it != empty.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"batch", "build", "clip", "config", "damaged",
                                            "downloads", "evSeq", "events", "extDirs", "power",
                                            "proxy", "running", "speed", "version"}));
  EXPECT_EQ(empty["damaged"], Json::array());

  for (int i = 1; i <= 70; ++i) engine.emit("info", "m" + std::to_string(i), "");
  auto firstEvent = [&](const std::string& query) {
    Json s = client.get("/api/state" + query).json();
    EXPECT_EQ(s["evSeq"], 70);
    return s["events"].is_null() ? Json() : s["events"][0]["id"];
  };
  EXPECT_EQ(firstEvent(""), 11);
  EXPECT_EQ(firstEvent("?ev=abc"), 11);
  EXPECT_EQ(firstEvent("?ev=-5"), 11);
  EXPECT_EQ(firstEvent("?ev=65"), 66);
  EXPECT_EQ(firstEvent("?ev=70"), Json());
  engine.lastUI.store(0);
  EXPECT_EQ(firstEvent("?ev=2000000000"), Json());
  EXPECT_GT(engine.lastUI.load(), 0);

  addEntry("a", "paused");
  Json s = client.get("/api/state").json();
  ASSERT_EQ(s["downloads"].size(), 1u);
  EXPECT_EQ(s["downloads"][0]["id"], "a");
  EXPECT_EQ(s["events"].size(), 60u);
}

TEST_F(ApiServerTest, ConfigIsNormalisedAndKeepsTokenAndLists) {
  Config before;
  {
    std::lock_guard lock(engine.mu);
    before = engine.cfg;
  }
  ASSERT_EQ(client.post("/api/config", Json::object()).json(), (Json{{"ok", true}}));
  {
    std::lock_guard lock(engine.mu);
    const Config& c = engine.cfg;
    EXPECT_EQ(c.Token, before.Token);
    EXPECT_EQ(c.BaseDir, before.BaseDir);
    EXPECT_EQ(c.Categories->size(), before.Categories->size());
    EXPECT_EQ(c.Queues->size(), before.Queues->size());
    EXPECT_EQ(c.ProxyMode, "system");
    EXPECT_EQ(c.ProxyType, "http");
    EXPECT_EQ(c.MaxConcurrent, 1);
    EXPECT_EQ(c.Conns, 1);
    EXPECT_EQ(c.Retries, 0);
    EXPECT_EQ(c.SpeedLimitKB, 0);
    EXPECT_EQ(c.UserAgent, "");
    EXPECT_FALSE(c.ExtIntercept);
  }
  // The token still works, and the file holds the new settings.
  EXPECT_EQ(client.get("/api/state").status, 200);
  EXPECT_EQ(loadConfig(home.path()).MaxConcurrent, 1);

  Json body = {{"maxConcurrent", 50},
               {"conns", 0},
               {"retries", -3},
               {"proxyPort", 65536},
               {"proxyMode", "Manual"},
               {"proxyHost", "  10.0.0.5 "},
               {"speedLimitKB", -7},
               {"token", "stolen"},
               {"proxy", "http://x:1"},
               {"queues", Json::array({{{"id", ""}, {"name", "Night"}, {"maxParallel", 0}}})}};
  ASSERT_EQ(client.post("/api/config", body).status, 200);
  std::lock_guard lock(engine.mu);
  const Config& c = engine.cfg;
  EXPECT_EQ(c.MaxConcurrent, 20);
  EXPECT_EQ(c.Conns, 1);
  EXPECT_EQ(c.Retries, 0);
  EXPECT_EQ(c.ProxyPort, 0);
  EXPECT_EQ(c.ProxyMode, "system");
  EXPECT_EQ(c.ProxyHost, "10.0.0.5");
  EXPECT_EQ(c.SpeedLimitKB, 0);
  EXPECT_EQ(c.Token, before.Token);
  EXPECT_EQ(c.Proxy, "");
  ASSERT_EQ(c.Queues->size(), 1u);
  EXPECT_EQ(c.Queues->front().ID.size(), 6u);
  EXPECT_EQ(c.Queues->front().Name, "Night");
  EXPECT_EQ(c.Queues->front().MaxParallel, 3);
}

TEST_F(ApiServerTest, ProxyPasswordNeverLeavesAndSurvivesARoundTrip) {
  {
    std::lock_guard lock(engine.mu);
    engine.cfg.ProxyUser = "me";
    engine.cfg.ProxyPass = "s3cret";
  }
  Json state = client.get("/api/state").json();
  EXPECT_EQ(state.dump().find("s3cret"), std::string::npos);
  Json cfg = state["config"];
  EXPECT_EQ(cfg["proxyPass"], "");
  // The page sends the settings back as it got them: the password stays.
  ASSERT_EQ(client.post("/api/config", cfg).status, 200);
  {
    std::lock_guard lock(engine.mu);
    EXPECT_EQ(engine.cfg.ProxyPass, "s3cret");
  }
  cfg["proxyPass"] = "new";
  ASSERT_EQ(client.post("/api/config", cfg).status, 200);
  {
    std::lock_guard lock(engine.mu);
    EXPECT_EQ(engine.cfg.ProxyPass, "new");
  }
  cfg["proxyUser"] = "other";
  cfg["proxyPass"] = "";
  ASSERT_EQ(client.post("/api/config", cfg).status, 200);
  std::lock_guard lock(engine.mu);
  EXPECT_EQ(engine.cfg.ProxyPass, "");
}

TEST_F(ApiServerTest, MovesFollowTheIdsInOrder) {
  for (const char* id : {"a", "b", "c", "d"}) addEntry(id, "paused");
  struct Case {
    const char* op;
    std::vector<std::string> ids, want;
  };
  const std::vector<Case> cases = {
      {"down", {"a", "b"}, {"a", "b", "c", "d"}},  // a below b, then b below a
      {"up", {"a"}, {"a", "b", "c", "d"}},        {"down", {"d"}, {"a", "b", "c", "d"}},
      {"top", {"c"}, {"c", "a", "b", "d"}},       {"up", {"d", "a"}, {"a", "c", "d", "b"}},
      {"down", {"nobody"}, {"a", "c", "d", "b"}}, {"sideways", {"a"}, {"a", "c", "d", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(action(c.op, c.ids).json(), (Json{{"ok", true}}));
    EXPECT_EQ(order(), c.want);
  }
}

TEST_F(ApiServerTest, ListAndQueueOperations) {
  auto done = addEntry("done", "completed");
  auto paused = addEntry("paused", "paused");
  auto failed = addEntry("failed", "error");
  auto queued = addEntry("queued", "queued");
  fs::path kept = home.path() + "/dl/done.bin";
  test::writeText(kept.string(), "x");

  action("enqueue", {"paused", "failed", "done"});
  EXPECT_EQ(statusOf(*paused), "queued");
  EXPECT_EQ(statusOf(*failed), "queued");
  EXPECT_EQ(statusOf(*done), "completed");

  action("clearDone", {});
  EXPECT_EQ(order(), (std::vector<std::string>{"paused", "failed", "queued"}));
  EXPECT_TRUE(fs::exists(kept));

  action("startQueue", {}, "night");
  {
    std::lock_guard lock(engine.mu);
    EXPECT_TRUE(engine.running["night"]);
  }
  startWorker(queued);
  action("stopQueue", {}, "main");
  EXPECT_EQ(statusOf(*queued), "queued");
  engine.waitStopped(*queued, 5s);
  EXPECT_FALSE(queued->isRunning());

  action("startQueue", {}, "main");
  startWorker(queued);
  action("pauseAll", {});
  for (const auto& d : {paused, failed, queued}) EXPECT_EQ(statusOf(*d), "paused");
  std::lock_guard lock(engine.mu);
  for (const auto& [id, on] : engine.running) EXPECT_FALSE(on) << id;
}

TEST_F(ApiServerTest, TurboAndUnturboByStatus) {
  struct Case {
    const char* status;
    bool run;  // a worker is running
    const char* op;
    const char* wantStatus;
    int wantConns;
    bool wantForce, wantTurbo;
  };
  const std::vector<Case> cases = {
      {"completed", false, "turbo", "completed", 4, false, false},
      {"paused", false, "turbo", "queued", 32, true, true},
      {"queued", false, "turbo", "queued", 32, true, true},
      {"downloading", true, "turbo", "queued", 32, true, true},
      {"queued", false, "unturbo", "queued", 0, false, false},
      {"downloading", true, "unturbo", "queued", 0, true, false},
      {"paused", false, "unturbo", "paused", 0, false, false},
      {"completed", false, "unturbo", "completed", 4, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " on " + c.status);
    const std::string id = "d" + std::to_string(n++);
    auto d = addEntry(id, c.run ? "queued" : c.status);
    d->Conns = 4;
    d->Turbo = std::string(c.op) == "unturbo";
    d->Force = std::string(c.status) == "queued";
    d->Error = "old";
    if (c.run) startWorker(d);
    action(c.op, {id});
    EXPECT_FALSE(d->isRunning());
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->Status, c.wantStatus);
    EXPECT_EQ(d->Conns, c.wantConns);
    if (std::string(c.wantStatus) != "completed") {
      EXPECT_EQ(d->Force, c.wantForce);
      EXPECT_EQ(d->Error, "");
    }
    EXPECT_EQ(d->Turbo, c.wantTurbo);
  }
}

TEST_F(ApiServerTest, PropertiesChangeOnlyWhatTheyShould) {
  auto d = addEntry("a", "error");
  d->Cookie = "sid=1";
  d->Referer = "http://ref/";
  d->Turbo = true;
  d->Conns = 32;
  const std::string url = d->URL;

  // The current URL sent back and an empty cookie change nothing; an empty referrer clears.
  client.post("/api/props", Json{{"id", "a"},
                                 {"url", " " + url + " "},
                                 {"cookie", ""},
                                 {"referer", ""},
                                 {"conns", 32},
                                 {"limitKB", 64}});
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->Status, "error");
    EXPECT_EQ(d->Cookie, "sid=1");
    EXPECT_EQ(d->Referer, "");
    EXPECT_TRUE(d->Turbo);
    EXPECT_EQ(d->LimitKB, 64);
    EXPECT_EQ(d->lim->rate(), 64 * 1024);
    EXPECT_EQ(d->QueueID, "main");
  }
  client.post("/api/props", Json{{"id", "a"},
                                 {"url", "http://127.0.0.1:9/new.bin"},
                                 {"cookie", "sid=2"},
                                 {"conns", 8},
                                 {"queue", "night"}});
  std::lock_guard lock(d->mu);
  EXPECT_EQ(d->URL, "http://127.0.0.1:9/new.bin");
  EXPECT_EQ(d->Status, "paused");
  EXPECT_EQ(d->Cookie, "sid=2");
  EXPECT_FALSE(d->Turbo);
  EXPECT_EQ(d->Conns, 8);
  EXPECT_EQ(d->LimitKB, 0);
  EXPECT_EQ(d->lim->rate(), 0);
  EXPECT_EQ(d->QueueID, "night");
}

// A login given in the properties is kept (the password never sent back) and a download that
// failed goes on where it stopped; leaving the password empty keeps the stored one.
TEST_F(ApiServerTest, PropertiesTakeALoginAndAFailedDownloadGoesOn) {
  auto d = addEntry("a", "error");
  d->Error = "HTTP 401 Unauthorized";
  auto login = [&](Json body) {
    body["id"] = "a";
    body["url"] = d->URL;
    client.post("/api/props", body);
    std::lock_guard lock(d->mu);
    return std::make_tuple(d->User, d->Pass, d->Status);
  };
  using L = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(login(Json::object()), (L{"", "", "error"})) << "no login field, no change";
  EXPECT_EQ(login({{"user", "reader"}, {"pass", "sesame"}}), (L{"reader", "sesame", "queued"}));
  {
    std::lock_guard lock(engine.mu);
    EXPECT_TRUE(engine.running["main"]);
  }
  const std::string state = client.get("/api/state").body;
  EXPECT_NE(state.find(R"("user":"reader")"), std::string::npos);
  EXPECT_EQ(state.find("sesame"), std::string::npos);

  d->Status = "error";
  EXPECT_EQ(login({{"user", "reader"}, {"pass", ""}}), (L{"reader", "sesame", "error"}));
  EXPECT_EQ(login({{"user", ""}, {"pass", "ignored"}}), (L{"", "", "queued"}));
}

TEST_F(ApiServerTest, UrlChangeChecksAndResetsTheProbe) {
  auto done = addEntry("done", "completed");
  auto queued = addEntry("queued", "queued");
  auto running = addEntry("running", "queued");
  startWorker(running);
  for (auto* d : {queued.get(), running.get()}) {
    std::lock_guard lock(d->mu);
    d->Probed = true;
    d->AutoName = true;
    d->ETag = "\"e\"";
    d->LastMod = "yesterday";
  }
  struct Case {
    Json body;
    Json want;
  };
  const std::vector<Case> cases = {
      {{{"id", "queued"}, {"url", "ftp://127.0.0.1/x"}}, {{"error", "invalid"}}},
      {{{"id", "queued"}, {"url", "http://"}}, {{"error", "invalid"}}},
      {{{"id", "queued"}, {"url", "not a url"}}, {{"error", "invalid"}}},
      {{{"id", "nobody"}, {"url", "http://127.0.0.1:9/x"}}, {{"error", "invalid"}}},
      {{{"id", "done"}, {"url", "http://127.0.0.1:9/x"}}, {{"error", "completed"}}},
      {{{"id", "queued"}, {"url", " http://127.0.0.1:9/New.bin "}}, {{"ok", true}}},
      {{{"id", "running"}, {"url", "https://127.0.0.1:9/r"}, {"resume", true}}, {{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(client.post("/api/url", c.body).json(), c.want);
  }
  EXPECT_FALSE(running->isRunning());
  {
    std::lock_guard lock(queued->mu);
    EXPECT_EQ(queued->URL, "http://127.0.0.1:9/New.bin");
    EXPECT_EQ(queued->Status, "paused");
    EXPECT_FALSE(queued->Probed);
    EXPECT_FALSE(queued->AutoName);
    EXPECT_EQ(queued->ETag, "");
    EXPECT_EQ(queued->LastMod, "");
  }
  std::lock_guard lock(running->mu);
  EXPECT_EQ(running->URL, "https://127.0.0.1:9/r");
  EXPECT_EQ(running->Status, "queued");
}

TEST_F(ApiServerTest, AddRejectsChecksumsThatCannotBeVerified) {
  const std::string hex64(64, 'a');
  const std::string bad =
      "checksum must be 32 (MD5), 40 (SHA-1) or 64 (SHA-256) hexadecimal digits";
  struct Case {
    std::string checksum;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {std::string(32, 'F'), true},
      {"  sha1: " + std::string(40, '0') + " ", true},
      {"SHA-256:" + hex64, true},
      {"abc", false},
      {std::string(33, 'a'), false},
      {"md5:" + std::string(31, 'a') + "g", false},
      {hex64 + "0", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checksum);
    const std::string url = "http://127.0.0.1:9/s" + std::to_string(n++) + ".bin";
    Json body = {{"items", {{{"url", url}, {"checksum", c.checksum}}}}};
    EXPECT_EQ(client.post("/api/add", body).json(),
              (c.accepted ? Json{{"added", 1}} : Json{{"error", bad}}));
    ApiReply ext = rawRequest(client.port, "POST", "/ext/add",
                              {{"Host", "127.0.0.1:6874"}, {"Origin", "chrome-extension://abc"}},
                              dumpJSON(Json{{"url", url + "x"}, {"checksum", c.checksum}}));
    EXPECT_EQ(ext.json(), (c.accepted ? Json{{"ok", true}} : Json{{"error", bad}}));
  }
  EXPECT_EQ(engine.snapshot().size(), 8u) << "nothing of a rejected request is added";
}

// A CR or LF in a value that becomes a request header would let the caller add headers or a
// whole second request on the connection to the server; every route refuses such values.
TEST_F(ApiServerTest, HeaderValuesWithControlCharactersAreRefused) {
  auto d = addEntry("kept", "paused");
  const std::string smuggle = "a=b\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\nX-Injected: 1";
  auto ext = [&](const std::string& path, const Json& body) {
    return rawRequest(client.port, "POST", path,
                      {{"Host", "127.0.0.1:6874"}, {"Origin", "chrome-extension://abc"}},
                      dumpJSON(body));
  };
  const std::string url = "http://127.0.0.1:9/f.bin";
  struct Case {
    const char* field;
    std::string value;
  };
  const Case values[] = {{"cookie", smuggle},
                         {"referer", "http://a/\nX-Injected: 1"},
                         {"ua", std::string("agent\0x", 7)},
                         {"cookie", "a=\x1b[31m"},
                         {"referer", "http://a/\x7f"}};
  for (const auto& c : values) {
    SCOPED_TRACE(std::string(c.field) + " " + c.value.substr(0, 12));
    const std::string want = std::string("control character in ") + c.field + "\n";
    Json item = {{"url", url}, {c.field, c.value}};
    for (ApiReply r : {client.post("/api/add", Json{{"items", {item}}, {"start", true}}),
                       client.post("/api/probe", item), ext("/ext/add", item),
                       ext("/ext/batch", Json{{"urls", {url}}, {c.field, c.value}})}) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, want);
    }
    if (std::string(c.field) != "ua") {
      ApiReply r = client.post("/api/props", Json{{"id", "kept"}, {c.field, c.value}});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, want);
    }
  }
  Json cfg = client.get("/api/state").json()["config"];
  cfg["userAgent"] = "agent\r\nX-Injected: 1";
  ApiReply r = client.post("/api/config", cfg);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "control character in userAgent\n");

  EXPECT_EQ(order(), std::vector<std::string>{"kept"});
  EXPECT_EQ(client.get("/api/state").json()["batch"], nullptr);
  EXPECT_NE(engine.userAgent(), cfg["userAgent"]);
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->Cookie + d->Referer, "");
  }
  // A tab is allowed in a header value.
  EXPECT_EQ(
      client.post("/api/add", Json{{"items", {{{"url", url}, {"cookie", "a=b;\tc=d"}}}}}).json(),
      (Json{{"added", 1}}));
}

TEST_F(ApiServerTest, CredentialsInAChangedUrlMoveToTheProtectedFields) {
  auto d = addEntry("paused", "paused");
  EXPECT_EQ(
      client.post("/api/url", Json{{"id", "paused"}, {"url", "http://u:s3cret@h.test/x"}}).json(),
      (Json{{"ok", true}}));
  std::lock_guard lock(d->mu);
  EXPECT_EQ(d->URL, "http://h.test/x");
  EXPECT_EQ(d->User + ":" + d->Pass, "u:s3cret");
}

TEST_F(ApiServerTest, OpenPicksFileOrFolder) {
  auto done = addEntry("done", "completed");
  auto paused = addEntry("paused", "paused");
  const std::string dir = home.path() + "/dl";
  test::writeText(dir + "/done.bin", "x");
  test::writeText(dir + "/paused.bin.part", "x");

  EXPECT_EQ(client.post("/api/open", Json{{"id", "done"}}).json(), (Json{{"ok", true}}));
  EXPECT_EQ(client.post("/api/open", Json{{"id", "paused"}}).json(), (Json{{"error", "missing"}}));
  EXPECT_EQ(client.post("/api/open", Json{{"id", "paused"}, {"folder", true}}).json(),
            (Json{{"ok", true}}));
  fs::remove(dir + "/done.bin");
  EXPECT_EQ(client.post("/api/open", Json{{"id", "done"}}).json(), (Json{{"error", "missing"}}));
  client.post("/api/open", Json{{"id", "done"}, {"folder", true}});
  ApiReply none = client.post("/api/open", Json{{"id", "nobody"}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
  EXPECT_EQ(opened,
            (std::vector<std::string>{"open:" + dir + "/done.bin",
                                      "reveal:" + dir + "/paused.bin.part", "open:" + dir}));
}

TEST_F(ApiServerTest, ExtensionAddNeverChoosesTheFolderAndBatchesReplace) {
  auto ext = [&](const std::string& path, const Json& body) {
    return rawRequest(client.port, "POST", path,
                      {{"Host", "127.0.0.1:6874"},
                       {"Origin", "chrome-extension://abc"},
                       {"Content-Type", "application/json"}},
                      dumpJSON(body));
  };
  ApiReply r = ext("/ext/add", Json{{"url", "http://127.0.0.1:9/file.zip"},
                                    {"dir", home.path() + "/elsewhere"},
                                    {"fileName", "file.zip"}});
  EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "chrome-extension://abc");
  auto dls = engine.snapshot();
  ASSERT_EQ(dls.size(), 1u);
  {
    std::lock_guard lock(dls[0]->mu);
    EXPECT_EQ(dls[0]->Dir.rfind(home.path() + "/dl", 0), 0u) << dls[0]->Dir;
    EXPECT_EQ(dls[0]->Status, "queued");
  }
  Json state = client.get("/api/state").json();
  ASSERT_EQ(state["events"].size(), 1u);
  EXPECT_EQ(state["events"][0]["type"], "info");
  EXPECT_EQ(state["events"][0]["msg"], "added:file.zip");
  EXPECT_EQ(state["events"][0]["ref"], dls[0]->ID);
  // Nothing added, no event.
  EXPECT_EQ(ext("/ext/add", Json{{"url", "ftp://x/y"}}).json(), (Json{{"ok", true}}));
  EXPECT_EQ(client.get("/api/state?ev=1").json()["events"], nullptr);

  int opens = 0;
  engine.openUI = [&] { ++opens; };
  EXPECT_EQ(ext("/ext/batch", Json{{"urls", Json::array()}}).status, 400);
  EXPECT_EQ(ext("/ext/batch", Json{{"urls", {"http://a/1"}}, {"referer", "r"}}).status, 200);
  EXPECT_EQ(ext("/ext/batch", Json{{"urls", {"http://b/2", "http://b/3"}}}).status, 200);
  EXPECT_EQ(opens, 2);
  // Every state reply carries the batch, so its size is bounded.
  std::vector<std::string> many(kMaxBatchLinks + 1, "http://c/x");
  ApiReply tooMany = ext("/ext/batch", Json{{"urls", many}});
  EXPECT_EQ(tooMany.status, 413);
  EXPECT_EQ(tooMany.body, "too many links: a batch holds at most 5000\n");
  EXPECT_EQ(opens, 2);
  Json batch = client.get("/api/state").json()["batch"];
  EXPECT_EQ(
      batch,
      (Json{{"urls", {"http://b/2", "http://b/3"}}, {"referer", ""}, {"cookie", ""}, {"ua", ""}}));
  EXPECT_EQ(client.post("/api/dismiss", Json::object()).json(), (Json{{"ok", true}}));
  EXPECT_EQ(client.get("/api/state").json()["batch"], nullptr);
}

TEST_F(ApiServerTest, NoticesAreReportedUntilDismissed) {
  const Json names = Json::array(
      {"config.json.damaged-20260307-090502", "downloads.json.damaged-20260307-090502"});
  {
    std::lock_guard lock(engine.mu);
    engine.damaged = names.get<std::vector<std::string>>();
  }
  for (const char* id : {"cut1", "cut2"}) addEntry(id, "paused")->Interrupted = true;
  addEntry("ran", "queued")->Interrupted = true;  // started again since: no longer a notice
  EXPECT_EQ(client.get("/api/state").json()["damaged"], names);
  EXPECT_EQ(client.get("/api/state?ev=2000000000").json()["damaged"], names);
  EXPECT_EQ(client.get("/api/state").json()["interrupted"], Json::array({"cut1", "cut2"}));

  // Dismissing the interrupted downloads keeps the other notices, and the reverse.
  EXPECT_EQ(client.post("/api/dismiss", Json{{"what", "interrupted"}}).json(),
            (Json{{"ok", true}}));
  Json s = client.get("/api/state").json();
  EXPECT_FALSE(s.contains("interrupted"));
  EXPECT_EQ(s["damaged"], names);
  EXPECT_EQ(client.post("/api/dismiss", Json::object()).json(), (Json{{"ok", true}}));
  EXPECT_EQ(client.get("/api/state").json()["damaged"], Json::array());
}

TEST_F(ApiServerTest, StateNamesTheExtensionFoldersNextToTheProgram) {
  const std::string app = home.path() + "/app";
  fs::create_directories(app);
  server.programDir = app;
  EXPECT_EQ(client.get("/api/state").json()["extDirs"], nullptr);
  // Both folders or neither: the page then shows its default install paths.
  fs::create_directories(app + "/extension");
  EXPECT_EQ(client.get("/api/state").json()["extDirs"], nullptr);
  fs::create_directories(app + "/extension-firefox");
  EXPECT_EQ(client.get("/api/state").json()["extDirs"],
            (Json{{"chrome", app + "/extension"}, {"firefox", app + "/extension-firefox"}}));
  server.programDir.clear();
  EXPECT_EQ(client.get("/api/state").json()["extDirs"], nullptr);
}

TEST_F(ApiServerTest, ClipboardGivesTheFirst300LinksOrNullInTime) {
  std::string many;
  for (int i = 0; i < 500; ++i) many += " http://a.test/f" + std::to_string(i) + ".bin\n";
  struct Case {
    std::string text;
    std::chrono::milliseconds delay;
    size_t links;
  };
  for (const Case& c : std::vector<Case>{{many, 0ms, 300},
                                         {"just some prose, no links.", 0ms, 0},
                                         {"  http://a.test/x.zip  ", 0ms, 1},
                                         {many, 3000ms, 0}}) {
    SCOPED_TRACE(c.text.substr(0, 30) + " after " + std::to_string(c.delay.count()) + " ms");
    server.clipboardText = [c] {
      std::this_thread::sleep_for(c.delay);
      return c.text;
    };
    auto t0 = std::chrono::steady_clock::now();
    Json urls = client.post("/api/clipboard", Json::object()).json()["urls"];
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    if (c.links == 0) {
      EXPECT_TRUE(urls.is_null()) << urls;
    } else {
      ASSERT_EQ(urls.size(), c.links);
      EXPECT_EQ(urls[0], c.links == 1 ? "http://a.test/x.zip" : "http://a.test/f0.bin");
    }
  }
}

TEST_F(ApiServerTest, BrowseShowsOneDialogAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> starts;
  server.pickFolder = [&](const std::string& start) {
    std::unique_lock lock(mu);
    starts.push_back(start);
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::string("/home/u/picked");
  };
  ApiReply first;
  std::thread t([&] { first = client.post("/api/browse", Json{{"start", "/srv/a b"}}); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !starts.empty(); }));
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.postRaw("/api/browse", "").json(), (Json{{"busy", true}, {"path", ""}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(first.json(), (Json{{"path", "/home/u/picked"}}));
  // No body (or one that does not decode) opens the dialog without a start folder.
  EXPECT_EQ(client.postRaw("/api/browse", "").json(), (Json{{"path", "/home/u/picked"}}));
  EXPECT_EQ(client.postRaw("/api/browse", "{\"start\":5}").json(),
            (Json{{"path", "/home/u/picked"}}));
  EXPECT_EQ(starts, (std::vector<std::string>{"/srv/a b", "", ""}));
}

TEST_F(ApiServerTest, QuitAnswersBeforeTheHookRuns) {
  std::atomic<int> quits{0};
  engine.quit = [&] { ++quits; };
  int opens = 0;
  engine.openUI = [&] { ++opens; };
  EXPECT_EQ(client.post("/api/openui", Json::object()).json(), (Json{{"ok", true}}));
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(client.postRaw("/api/quit", "").json(), (Json{{"ok", true}}));
  EXPECT_EQ(quits.load(), 0);
  EXPECT_TRUE(eventually([&] { return quits.load() == 1; }));
  engine.byeAt.store(0);
  EXPECT_EQ(client.post("/api/bye", Json::object()).json(), (Json{{"ok", true}}));
  EXPECT_GT(engine.byeAt.load(), 0);
}

// The desktop's proxy tool, in this test, hangs on one question: it closes its output and sleeps
// on. Reading the system proxy then takes until the tool's deadline.
class HangingProxyTool : public ApiServerTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath = path ? path : "";
    const std::string bin = home.path() + "/bin";
    fs::create_directories(bin);
    test::writeText(
        bin + "/gsettings",
        "#!/bin/sh\n"
        "case \"$*\" in\n"
        "  'get org.gnome.system.proxy mode') echo \"'manual'\" ;;\n"
        "  'get org.gnome.system.proxy.https host') echo \"'127.0.0.8'\" ;;\n"
        "  'get org.gnome.system.proxy.https port') echo 3128 ;;\n"
        "  'get org.gnome.system.proxy.http host') exec >&- 2>&-; exec /bin/sleep 20 ;;\n"
        "  *port) echo 0 ;;\n"
        "  *) echo \"''\" ;;\n"
        "esac\n");
    ::chmod((bin + "/gsettings").c_str(), 0755);
    ::setenv("PATH", bin.c_str(), 1);  // only the stand-in: no tool of this machine answers
  }
  void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }

  // The longest answer of the page's poll, asked every 100 ms until `busy` ends.
  std::chrono::milliseconds longestPoll(std::thread& busy, std::atomic<bool>& done) {
    std::chrono::milliseconds longest{0};
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      EXPECT_EQ(client.get("/api/state").status, 200);
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - t0));
      std::this_thread::sleep_for(100ms);
    }
    busy.join();
    return longest;
  }

  std::string proxyDesc() {
    std::lock_guard lock(engine.mu);
    return engine.proxyDesc;
  }

  std::string oldPath;
};

TEST_F(HangingProxyTool, ReadingTheSystemProxyHoldsUpNoOtherRequest) {
  // The settings endpoint reads the system proxy.
  std::atomic<bool> done{false};
  std::thread save([&] {
    EXPECT_EQ(client.post("/api/config", Json{{"proxyMode", "system"}}).status, 200);
    done = true;
  });
  EXPECT_LT(longestPoll(save, done), 1s);
  EXPECT_EQ(proxyDesc(), "HTTP 127.0.0.8:3128 (system)");

  // So does the driver's refresh; settings saved meanwhile win over its late answer.
  done = false;
  std::thread refresh([&] {
    engine.refreshSystemProxy();
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client
                .post("/api/config", Json{{"proxyMode", "manual"},
                                          {"proxyType", "http"},
                                          {"proxyHost", "127.0.0.9"},
                                          {"proxyPort", 3128}})
                .status,
            200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  const std::string manual = proxyDesc();
  EXPECT_NE(manual.find("127.0.0.9:3128"), std::string::npos) << manual;
  EXPECT_LT(longestPoll(refresh, done), 1s);
  EXPECT_EQ(proxyDesc(), manual);
}

}  // namespace
}  // namespace quenvar
