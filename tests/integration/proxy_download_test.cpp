// Downloads through real proxy servers on loopback (squid, dante, microsocks), each proven by
// the proxy's own log, and bypassed hosts proven direct by its absence there.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <sstream>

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

class ProxyDownloads : public test::ProxyEngineTest {};

TEST_F(ProxyDownloads, HttpsThroughSquidProbesTheServerAndResumesOnEightConnections) {
  test::Nginx nginx(
      {.root = "", .serverConfig = "location /slow/ { limit_rate 1m; }", .tls = true});
  ScopedEnv trust("SSL_CERT_FILE", nginx.caFile());
  const std::string body = test::randomBody(24 << 20, 3);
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

}  // namespace
}  // namespace quenvar
