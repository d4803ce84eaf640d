// Downloads through real proxy servers on loopback (squid, dante, microsocks), each proven by
// the proxy's own log, and bypassed hosts proven direct by its absence there.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <sstream>

#include "api/server.hpp"
#include "base/log.hpp"
#include "network/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_socks4.hpp"
#include "support/nginx.hpp"
#include "support/proxies.hpp"
#include "support/proxy_engine.hpp"
#include "transfer/probe.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::readText;
using test::writeText;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? (void)::setenv(name_, old_->c_str(), 1) : (void)::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Lines of a log that contain `needle`.
int countLines(const std::string& log, const std::string& needle) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// Body bytes nginx sent in all, from its "uri status bytes range" lines.
int64_t bytesSent(const std::string& accessLog) {
  std::istringstream in(accessLog);
  int64_t sum = 0;
  for (std::string uri, status, bytes, range;
       in >> uri >> status >> bytes && std::getline(in, range);) {
    sum += std::stoll(bytes);
  }
  return sum;
}

class ProxyDownloads : public test::ProxyEngineTest {
 protected:
  std::shared_ptr<Download> d_;
};

TEST_F(ProxyDownloads, HttpsThroughSquidProbesTheServerAndResumesOnEightConnections) {
  test::Nginx nginx(
      {.root = "", .serverConfig = "location /slow/ { limit_rate 1m; }", .tls = true});
  ScopedEnv trust("SSL_CERT_FILE", nginx.caFile());
  const std::string body = test::randomBody(40 << 20, 3);
  writeText(nginx.root() + "/slow/big.bin", body);
  const std::string url = nginx.url("/slow/big.bin", test::kProxiedHost);
  test::Squid squid;
  startEngine(proxySettings("manual", "http", squid.port()));

  Download probed;
  probed.URL = url;
  ProbeInfo info;
  Error err = probe(*engine, CancelToken(), probed, info);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info.Size, static_cast<int64_t>(body.size())) << "the server's answer, not squid's";
  EXPECT_TRUE(info.Resumable);
  EXPECT_FALSE(info.ETag.empty());

  auto d = add(url, 8);
  ASSERT_TRUE(d);
  ASSERT_TRUE(test::eventually([&] { return d->activeConns.load() == 8; }, 20s))
      << "eight connections through the tunnel; status " << status(*d) << " " << error(*d);
  ASSERT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(d->mu);
        return d->downloadedLocked() > (4 << 20);
      },
      20s));
  engine->pause(*d);
  engine->waitStopped(*d, 4s);
  int64_t before = 0;
  {
    std::lock_guard lock(d->mu);
    before = d->downloadedLocked();
  }
  engine->resume(*d);
  ASSERT_EQ(settle(*d), "completed") << error(*d);
  EXPECT_TRUE(fileOf(*d) == body);

  const std::string served = nginx.accessLog();
  EXPECT_GE(countLines(served, " 206 "), 16) << "eight ranges before the pause, more after:\n"
                                             << served;
  EXPECT_LT(bytesSent(served), static_cast<int64_t>(body.size()) + (4 << 20))
      << "the resume continued from " << before << " bytes instead of starting over:\n"
      << served;
  EXPECT_GE(countLines(squid.accessLog(), "CONNECT " + std::string(test::kProxiedHost) + ":" +
                                              std::to_string(nginx.port())),
            8)
      << "squid logs a tunnel when it closes, and the pause closed eight:\n"
      << squid.accessLog();
}

TEST_F(ProxyDownloads, EachKindOfProxyCarriesTheDownloadProvenByItsLog) {
  test::Nginx site;
  test::Nginx tlsKeys({.root = "", .serverConfig = "", .tls = true});  // the proxy's certificate
  ScopedEnv trust("SSL_CERT_FILE", tlsKeys.caFile());
  const std::string body = test::randomBody(3 << 20, 5);
  writeText(site.root() + "/f.bin", body);
  const std::string url = site.url("/f.bin", test::kProxiedHost);
  const std::string siteIP = "127.0.0.1." + std::to_string(site.port());
  // Names, passwords and user IDs with characters that need care on the wire.
  const std::string user = "qu@ser %1", pass = "p:w@ \xc3\xbc%2";

  struct Case {
    const char* name;
    std::function<std::unique_ptr<test::ProxyServer>()> start;
    const char* type;
    std::string user, pass;
    std::string logMark;  // what the proxy's log shows for this download
  };
  const std::string tlsDir = tlsKeys.dir() + "/tls";
  const Case cases[] = {
      {"squid", [] { return std::make_unique<test::Squid>(); }, "http", "", "",
       std::string("GET ") + url},
      {"squid with auth",
       [&] {
         return std::make_unique<test::Squid>(test::SquidOptions{.user = user, .pass = pass});
       },
       "http", user, pass, std::string("GET ") + url},
      {"squid over TLS",
       [&] {
         return std::make_unique<test::Squid>(test::SquidOptions{.tlsCert = tlsDir + "/server.pem",
                                                                 .tlsKey = tlsDir + "/server.key"});
       },
       "https", "", "", std::string("GET ") + url},
      {"dante SOCKS5", [] { return std::make_unique<test::Dante>(); }, "socks5", "", "", siteIP},
      {"microsocks SOCKS5 with auth",
       [&] { return std::make_unique<test::MicroSocks>(user, pass); }, "socks5", user, pass,
       std::to_string(site.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = c.start();
    Config cfg = proxySettings("manual", c.type, proxy->port(), c.user, c.pass);
    if (std::string(c.type) == "https") cfg.ProxyHost = "localhost";  // the certificate's name
    startEngine(cfg);
    auto d = add(url, 4);
    ASSERT_TRUE(d);
    EXPECT_EQ(settle(*d), "completed") << error(*d);
    EXPECT_TRUE(fileOf(*d) == body);
    stopEngine();
    EXPECT_NE(proxy->accessLog().find(c.logMark), std::string::npos) << proxy->accessLog();
    if (!c.user.empty() && std::string(c.name).find("squid") != std::string::npos) {
      EXPECT_NE(proxy->accessLog().find(" qu@ser %1 "), std::string::npos) << proxy->accessLog();
    }
    std::filesystem::remove_all(home.path() + "/dl");
  }

  // SOCKS4a: Debian's dante has none, so a scripted SOCKS4 server grants and relays to the site;
  // the request it recorded carries the name, never resolved here.
  test::FakeSocks4 socks(test::FakeSocks4::Reply::grant, site.port());
  startEngine(proxySettings("manual", "socks4", socks.port(), "qu"));
  auto d = add(url, 4);
  ASSERT_TRUE(d);
  EXPECT_EQ(settle(*d), "completed") << error(*d);
  EXPECT_TRUE(fileOf(*d) == body);
  stopEngine();
  ASSERT_FALSE(socks.requests().empty());
  for (const auto& request : socks.requests()) {
    EXPECT_EQ(request, std::string("\x04\x01", 2) + char(site.port() >> 8) +
                           char(site.port() & 0xff) + std::string("\0\0\0\x01qu\0", 7) +
                           test::kProxiedHost + std::string(1, '\0'));
  }
}

TEST_F(ProxyDownloads, AnHttpsProxySignedByTheUsersOwnCAIsTrustedThroughTheCAFile) {
  test::Nginx site;
  test::Nginx tlsKeys({.root = "", .serverConfig = "", .tls = true});  // the proxy's certificate
  const std::string body = test::randomBody(1 << 20, 6);
  writeText(site.root() + "/f.bin", body);
  const std::string url = site.url("/f.bin", test::kProxiedHost);
  const std::string tlsDir = tlsKeys.dir() + "/tls";
  test::Squid squid(
      test::SquidOptions{.tlsCert = tlsDir + "/server.pem", .tlsKey = tlsDir + "/server.key"});
  Config cfg = proxySettings("manual", "https", squid.port());
  cfg.ProxyHost = "localhost";  // the certificate's name
  cfg.Retries = 0;
  startEngine(cfg);
  auto d = add(url, 2);
  ASSERT_TRUE(d);
  EXPECT_EQ(settle(*d), "error");
  EXPECT_EQ(error(*d),
            "the proxy's certificate is not trusted: unable to get local issuer certificate");

  {
    std::lock_guard lock(engine->mu);
    engine->cfg.CAFile = tlsKeys.caFile();
    engine->applyConfigLocked();
  }
  engine->resume(*d);
  EXPECT_EQ(settle(*d), "completed") << error(*d);
  EXPECT_TRUE(fileOf(*d) == body);
  stopEngine();
  EXPECT_NE(squid.accessLog().find("GET " + url), std::string::npos) << squid.accessLog();
}

// libcurl percent-decodes proxy credentials; a user or password with "%" in it still reaches
// the proxy byte for byte. Proxy variables are URLs: their user information is decoded once.
TEST_F(ProxyDownloads, ProxyCredentialsReachTheProxyExactlyAsStored) {
  test::Nginx site;
  writeText(site.root() + "/f.bin", "through the proxy");
  const std::string url = site.url("/f.bin", test::kProxiedHost);
  const std::string user = "bob%41", pass = "pa%20ss #%20\"";
  struct Case {
    const char* type;
    std::function<std::unique_ptr<test::ProxyServer>()> start;
  };
  const Case cases[] = {
      {"http",
       [&] {
         return std::make_unique<test::Squid>(test::SquidOptions{.user = user, .pass = pass});
       }},
      {"socks5", [&] { return std::make_unique<test::MicroSocks>(user, pass); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto proxy = c.start();
    HttpClient client(
        buildTransport(ProxySpec{c.type, "127.0.0.1", proxy->port(), user, pass, ""}));
    int status = 0;
    std::string body;
    Error err = client.get(
        CancelToken().withTimeout(20s), HttpRequest{url, {}},
        [&](const HttpResponse& r) {
          status = r.status;
          return true;
        },
        [&](const char* data, size_t n) {
          body.append(data, n);
          return true;
        });
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(status, 200);
    EXPECT_EQ(body, "through the proxy");
  }

  // Mode "system" with a proxy variable that holds a user, a password and a trailing "/". (Squid
  // compares user names in lower case.)
  test::Squid squid(test::SquidOptions{.user = "bob%41", .pass = "pa ss#"});
  test::TempHome bin;  // no desktop tool answers
  std::list<ScopedEnv> env;
  env.emplace_back("PATH", bin.path());
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"}) {
    env.emplace_back(v, "");
  }
  env.emplace_back("http_proxy",
                   "http://bob%2541:pa%20ss%23@127.0.0.1:" + std::to_string(squid.port()) + "/");
  startEngine(proxySettings("system", "http", 0));
  auto d = add(url, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(settle(*d), "completed") << error(*d);
  stopEngine();
  EXPECT_GE(countLines(squid.accessLog(), "GET " + url), 1) << squid.accessLog();
}

TEST_F(ProxyDownloads, BypassRulesSendMatchingHostsDirect) {
  test::Nginx site;
  writeText(site.root() + "/f.bin", "small file");
  test::Squid squid;
  startEngine(proxySettings("manual", "http", squid.port(), "", "",
                            std::string(test::kNamedHost) + "; .near.test, <local>"));
  for (const char* host :
       {test::kNamedHost, test::kSuffixHost, test::kIntranetHost, test::kProxiedHost}) {
    SCOPED_TRACE(host);
    auto d = add(site.url("/f.bin?" + std::string(host), host), 1);
    ASSERT_TRUE(d);
    EXPECT_EQ(settle(*d), "completed") << error(*d);
  }
  stopEngine();
  const std::string log = squid.accessLog();
  EXPECT_EQ(countLines(log, test::kProxiedHost), 2) << "probe and download:\n" << log;
  for (const char* host : {test::kNamedHost, test::kSuffixHost, test::kIntranetHost}) {
    EXPECT_EQ(log.find(host), std::string::npos) << host << " went direct:\n" << log;
  }
}

TEST_F(ProxyDownloads, ProxyFaultsFailClearlyKeepProgressAndResumeOnceFixed) {
  test::Nginx site(
      {.root = "", .serverConfig = "location /slow/ { limit_rate 2m; }", .tls = false});
  const std::string body = test::randomBody(12 << 20, 9);
  writeText(site.root() + "/slow/f.bin", body);
  const std::string url = site.url("/slow/f.bin", test::kProxiedHost);
  const std::string pass = "s3cret-pa55";
  auto squid = std::make_unique<test::Squid>(test::SquidOptions{.user = "u", .pass = pass});
  const std::string logPath = home.path() + "/dravik.log";
  ASSERT_TRUE(openLogFile(logPath));
  Config cfg = proxySettings("manual", "http", squid->port(), "u", "wrong-" + pass);
  cfg.Retries = 0;
  startEngine(cfg);
  auto applySettings = [&](const Config& next) {
    std::lock_guard lock(engine->mu);
    engine->cfg = next;
    engine->applyConfigLocked();
  };
  auto downloaded = [&] {
    std::lock_guard lock(d_->mu);
    return d_->downloadedLocked();
  };

  // A wrong password: the proxy answers 407.
  d_ = add(url, 4);
  ASSERT_TRUE(d_);
  EXPECT_EQ(settle(*d_), "error");
  EXPECT_EQ(error(*d_), "HTTP 407 Proxy Authentication Required");

  // The right one, then the proxy goes away mid-transfer: the progress stays.
  cfg.ProxyPass = pass;
  applySettings(cfg);
  engine->resume(*d_);
  ASSERT_TRUE(test::eventually([&] { return downloaded() > (2 << 20); }, 20s)) << error(*d_);
  squid->stop();
  EXPECT_EQ(settle(*d_), "error");
  const std::string cut = error(*d_);
  EXPECT_FALSE(cut.empty());
  const int64_t kept = downloaded();
  EXPECT_GT(kept, 2 << 20) << "progress kept after: " << cut;

  // A new proxy: the resume fetches only the rest.
  squid = std::make_unique<test::Squid>(test::SquidOptions{.user = "u", .pass = pass});
  cfg.ProxyPort = squid->port();
  applySettings(cfg);
  engine->resume(*d_);
  EXPECT_EQ(settle(*d_), "completed") << error(*d_);
  EXPECT_TRUE(fileOf(*d_) == body);

  // The password is in none of what the program shows or writes.
  Server api(*engine);
  ApiRequest req;
  req.method = "GET";
  req.path = "/api/state";
  {
    std::lock_guard lock(engine->mu);
    req.headers = {{"Host", "127.0.0.1:6874"}, {"X-Token", engine->cfg.Token}};
  }
  ApiResponse res;
  api.handler()(req, res);
  EXPECT_EQ(res.status, 200) << res.body;
  stopEngine();
  for (const auto& [what, text] : {std::pair{"state", res.body},
                                   std::pair{"log", readText(logPath)}, std::pair{"error", cut}}) {
    EXPECT_EQ(text.find(pass), std::string::npos) << what << ": " << text;
  }
  openLogFile("/dev/null");
}

TEST_F(ProxyDownloads, SystemModeFollowsTheDesktopSettingWhileADownloadRuns) {
  test::Nginx site(
      {.root = "", .serverConfig = "location /slow/ { limit_rate 1m; }", .tls = false});
  const std::string body = test::randomBody(40 << 20, 3);
  writeText(site.root() + "/slow/f.bin", body);
  test::Squid squid;
  // A stand-in for the desktop's settings tool: it answers from a file the test rewrites, and
  // it is the only tool on PATH, with no proxy variables set.
  test::TempHome bin;
  const std::string modeFile = bin.path() + "/mode";
  writeText(modeFile, "'none'");
  writeText(bin.path() + "/gsettings",
            "#!/bin/sh\ncase \"$*\" in\n"
            "  'get org.gnome.system.proxy mode') /bin/cat '" +
                modeFile +
                "' ;;\n"
                "  'get org.gnome.system.proxy.http host') echo \"'127.0.0.1'\" ;;\n"
                "  'get org.gnome.system.proxy.http port') echo " +
                std::to_string(squid.port()) +
                " ;;\n"
                "  'get org.gnome.system.proxy ignore-hosts') echo \"['localhost']\" ;;\n"
                "  'get '*) echo \"''\" ;;\n"
                "  *) exit 1 ;;\n"
                "esac\n");
  ::chmod((bin.path() + "/gsettings").c_str(), 0755);
  std::list<ScopedEnv> env;
  env.emplace_back("PATH", bin.path());
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.emplace_back(v, "");
  }
  auto desc = [&] {
    std::lock_guard lock(engine->mu);
    return engine->proxyDesc;
  };

  startEngine(proxySettings("system", "http", 0));
  EXPECT_EQ(desc(), "");
  d_ = add(site.url("/slow/f.bin", test::kProxiedHost), 2);
  ASSERT_TRUE(d_);
  ASSERT_TRUE(test::eventually([&] { return status(*d_) == "downloading"; }, 10s));

  writeText(modeFile, "'manual'");
  const auto switched = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return !desc().empty(); }, 12s));
  EXPECT_LT(std::chrono::steady_clock::now() - switched, 9s);
  EXPECT_EQ(desc(), "HTTP 127.0.0.1:" + std::to_string(squid.port()) + " (system)");
  EXPECT_EQ(status(*d_), "downloading");
  // The running download's later requests take the new route.
  engine->pause(*d_);
  engine->resume(*d_);
  EXPECT_EQ(settle(*d_), "completed") << error(*d_);
  EXPECT_TRUE(fileOf(*d_) == body);
  stopEngine();
  EXPECT_GE(countLines(squid.accessLog(), "/slow/f.bin"), 1) << squid.accessLog();
}

TEST_F(ProxyDownloads, ConnectAnsweredWithGarbageFailsWithATlsError) {
  test::FakeHttpServer fake;
  fake.on(std::string(test::kProxiedHost) + ":443",
          [](const test::FakeRequest&, test::FakeConnection& c) {
            c.send("HTTP/1.1 200 Connection established\r\n\r\nthis is not a TLS server hello\r\n");
            c.close();
          });
  Config cfg = proxySettings("manual", "http", fake.port());
  cfg.Retries = 0;
  startEngine(cfg);
  auto d = add("https://" + std::string(test::kProxiedHost) + "/f.bin", 2);
  ASSERT_TRUE(d);
  EXPECT_EQ(settle(*d, 30s), "error");
  EXPECT_FALSE(error(*d).empty());
  EXPECT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests().front().method, "CONNECT");
}

}  // namespace
}  // namespace quenvar
