// The proxy test and its two endpoints. Test addresses are always local: the default public
// endpoints are replaced or never reached.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "network/proxy_test.hpp"
#include "support/api_server_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::FakeRequest;

// Keeps a test off the public endpoints and away from the machine's own proxy settings: the given
// list replaces the defaults and the system lookup finds nothing. With an empty list there is no
// fallback, so the request must bring its own URL.
ProxyTestOptions localOnly(std::vector<std::string> defaults) {
  ProxyTestOptions o;
  o.defaultURLs = std::move(defaults);
  o.system = [] { return SystemProxy{}; };
  return o;
}

ProxyTestReq manual(const std::string& host, int64_t port, const std::string& url = "") {
  ProxyTestReq r;
  r.Mode = "manual";
  r.Type = "http";
  r.Host = host;
  r.Port = port;
  r.URL = url;
  return r;
}

class ProxyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("/trace", [](const FakeRequest&, FakeConnection& c) {
      c.sendResponse(200, {{"Content-Type", "text/plain"}}, "fl=1\n ip=203.0.113.9 \nloc=IR\n");
    });
    server.on("/plain", [](const FakeRequest&, FakeConnection& c) {
      c.sendResponse(200, {}, "Microsoft Connect Test");
    });
    server.on("/moved", [this](const FakeRequest&, FakeConnection& c) {
      c.sendResponse(302, {{"Location", server.url("/plain")}}, "");
    });
  }
  test::FakeHttpServer server;
};

TEST_F(ProxyCheck, InvalidManualInputAnswersOnlyTheError) {
  // One port below the range 1 to 65535, one above it, and a host that is empty once trimmed.
  for (auto req : {manual("127.0.0.1", 0), manual("127.0.0.1", 70000), manual("   ", 8080)}) {
    Json r = testProxy(req, localOnly({server.url("/trace")}));
    EXPECT_EQ(r, Json::parse(R"({"ok":false,"error":"invalid host or port"})")) << r.dump();
  }
  // The trace endpoint was on offer as a default, so a test that went on after the bad input would
  // show up here as a connection.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(ProxyCheck, ClosedProxyPortFailsAtTheProxyStageWithVia) {
  const auto start = std::chrono::steady_clock::now();
  Json r = testProxy(manual("127.0.0.1", 1), localOnly({server.url("/trace")}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["stage"], "proxy");
  EXPECT_EQ(r["via"], "HTTP 127.0.0.1:1");
  EXPECT_EQ(r["error"], "cannot connect to the proxy at 127.0.0.1:1 (connection refused)") << r;
  EXPECT_FALSE(r.contains("proxyMs"));
}

TEST_F(ProxyCheck, DirectTestsAnswerWithTimesAndTheTraceLines) {
  ProxyTestReq none;
  none.Mode = "none";
  Json r = testProxy(none, localOnly({server.url("/trace"), server.url("/plain")}));
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["ip"], "203.0.113.9");
  EXPECT_EQ(r["loc"], "IR");
  EXPECT_TRUE(r["ms"].is_number_integer());
  EXPECT_FALSE(r.contains("via") || r.contains("proxyMs"));

  // A URL without a scheme, or with one in capitals, is ignored: the defaults are used.
  for (std::string url : {"127.0.0.1/trace", "HTTP://127.0.0.1:1/x"}) {
    none.URL = url;
    // /nothing is not registered and gives a 404, which moves the test on to /plain. Had the URL
    // in capitals been used, it would have gone to port 1 and failed, so ok proves that it was
    // skipped.
    r = testProxy(none, localOnly({server.url("/nothing"), server.url("/plain")}));
    EXPECT_EQ(r["ok"], true) << url << r;
    EXPECT_FALSE(r.contains("ip") || r.contains("loc")) << "the second endpoint answered";
  }

  none.URL = server.url("/moved");
  // With no defaults the result can come only from the request's own URL; ok here means that the
  // 302 was followed to /plain.
  EXPECT_EQ(testProxy(none, localOnly({}))["ok"], true) << "a redirect to a 200 succeeds";
  none.URL = server.url("/nothing");
  r = testProxy(none, localOnly({}));
  EXPECT_EQ(r, Json::parse(R"({"ok":false,"stage":"request",)"
                           R"("error":"the test request failed: HTTP 404"})"))
      << r;
  // In system mode with no system proxy the answer says that the test went direct.
  ProxyTestReq system = none;
  system.Mode = "system";
  EXPECT_EQ(testProxy(system, localOnly({}))["error"],
            "no system proxy is set: the test ran without a proxy and failed: HTTP 404");
}

TEST_F(ProxyCheck, ReachableProxyCarriesTheTestRequest) {
  // The fake server stands in for an HTTP proxy: it receives the absolute URL.
  server.on("http://test.example.invalid/trace", [](const FakeRequest&, FakeConnection& c) {
    c.sendResponse(200, {}, "ip=198.51.100.7\nloc=DE\n");
  });
  ProxyTestReq req = manual("127.0.0.1", server.port(), "http://test.example.invalid/trace");
  req.User = "u";
  req.Pass = "p:w";
  Json r = testProxy(req, localOnly({}));
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["via"], "HTTP 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_TRUE(r["proxyMs"].is_number_integer());
  EXPECT_EQ(r["ip"], "198.51.100.7");
  ASSERT_FALSE(server.requests().empty());
  // The decoded credentials are u:p:w. Only the first colon separates user from password, so the
  // one inside the password needs no escape.
  EXPECT_EQ(server.requests().back().header("Proxy-Authorization"), "Basic dTpwOnc=");

  // The spec's bypass rules apply to the test address: a bypassed name is fetched directly,
  // and "test.example.invalid" cannot be resolved.
  req.Bypass = "example.invalid";
  // With the proxy out of the path, the failure belongs to the request stage instead of the proxy
  // stage.
  r = testProxy(req, localOnly({}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["stage"], "request");
  EXPECT_FALSE(r["error"].get<std::string>().find("p:w") != std::string::npos);
}

TEST(ShortErr, LongChainsAreCutToTheirInnermostCause) {
  const std::string cause = "connection refused";
  std::string prefix = "dial tcp 127.0.0.1:1: ";
  // Exactly 120 characters: 80 of filler, 22 of prefix and 18 of cause.
  std::string at120 = std::string(120 - prefix.size() - cause.size(), 'x') + prefix + cause;
  ASSERT_EQ(at120.size(), 120u);
  EXPECT_EQ(shortErr(Error::failure(at120)), at120);
  EXPECT_EQ(shortErr(Error::failure("y" + at120)), cause);
  // Without such a separator there is nothing to cut to, so even 200 characters stay whole.
  EXPECT_EQ(shortErr(Error::failure(std::string(200, 'z'))), std::string(200, 'z'));
  EXPECT_EQ(shortErr(Error()), "");
}

class ProxyEndpoints : public test::ApiServerTest {
 protected:
  // The environment belongs to the whole process, so each variable is saved before it is cleared,
  // and TearDown puts it back for the tests that follow.
  void SetUp() override {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY", "PATH"}) {
      const char* old = std::getenv(v);
      // The value is copied at once because the pointer from getenv may not outlive the unsetenv
      // below; nullopt keeps a variable that was unset apart from one set to an empty string.
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    ::setenv("PATH", home.path().c_str(), 1);  // no desktop tool
  }
  void TearDown() override {
    for (auto& [name, value] : saved) {
      value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(ProxyEndpoints, SystemProxyAnswersWhatWasFound) {
  EXPECT_EQ(client.post("/api/proxy/system", Json::object()).json(), Json::parse(R"({"pac":""})"));
  ::setenv("https_proxy", "http://10.0.0.5:3128", 1);
  ::setenv("no_proxy", "localhost,.corp.lan", 1);
  // The variables changed between the two calls, so this answer shows that they are read per
  // request and not kept from the first.
  EXPECT_EQ(client.post("/api/proxy/system", Json::object()).json(),
            Json::parse(R"({"pac":"","source":"environment","desc":"HTTP 10.0.0.5:3128",)"
                        R"("bypass":"localhost,.corp.lan"})"));
}

TEST_F(ProxyEndpoints, ProxyTestDecodesItsBodyAndAnswersTheResult) {
  EXPECT_EQ(client.postRaw("/api/proxy/test", "{nope").status, 400);
  EXPECT_EQ(client.postRaw("/api/proxy/test", R"({"port":"x"})").body, "bad json\n");
  Json r = client.post("/api/proxy/test", Json::parse(R"({"mode":"manual","host":"","port":8080})"))
               .json();
  EXPECT_EQ(r, Json::parse(R"({"ok":false,"error":"invalid host or port"})"));
  test::FakeHttpServer site;
  site.on("/t",
          [](const FakeRequest&, FakeConnection& c) { c.sendResponse(200, {}, "ip=1.2.3.4"); });
  r = client.post("/api/proxy/test", Json{{"mode", "none"}, {"url", site.url("/t")}}).json();
  EXPECT_EQ(r["ok"], true) << r;
  // The body has no line end, so a last line without one must be read too.
  EXPECT_EQ(r["ip"], "1.2.3.4");
}

}  // namespace
}  // namespace quenvar
