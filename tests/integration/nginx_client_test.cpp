// The HTTP client and the probe against a real nginx on loopback.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "network/http_client.hpp"
#include "support/engine_fixture.hpp"
#include "support/nginx.hpp"
#include "support/temp_home.hpp"
#include "transfer/probe.hpp"
#include "transfer/request.hpp"

namespace quenvar {
namespace {

std::string randomBytes(size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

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

class NginxClient : public ::testing::Test {
 protected:
  Config settings() { return test::directSettings(home.path() + "/dl"); }

  // GET through the engine's client with the download's headers; the whole body.
  Error fetch(const std::string& url, std::string& body, HttpResponse& resp) {
    Download d;
    d.URL = url;
    HttpRequest req;
    if (Error err = newRequest(engine, d, url, req)) return err;
    return engine.httpClient()->get(
        CancelToken(), req,
        [&](const HttpResponse& r) {
          resp = r;
          return true;
        },
        [&](const char* data, size_t n) {
          body.append(data, n);
          return true;
        });
  }

  // Trusts the PEM file `path` beside the system's store, as the setting does.
  void useCAFile(const std::string& path) {
    std::lock_guard lock(engine.mu);
    engine.cfg.CAFile = path;
    engine.applyConfigLocked();
  }

  test::TempHome home;
  Engine engine{home.path(), settings()};
};

TEST_F(NginxClient, BodiesArriveByteForByteAlsoWhereCompressionIsOn) {
  test::Nginx nginx({.root = "",
                     .serverConfig = "location /gz/ { gzip on; gzip_types *; gzip_min_length 0; }",
                     .tls = false});
  const std::string binary = randomBytes(3 << 20);
  const std::string text(200000, 'a');
  test::writeText(nginx.root() + "/gz/data.bin", binary);
  test::writeText(nginx.root() + "/gz/page.txt", text);
  for (auto [path, expected] :
       {std::pair{"/gz/data.bin", &binary}, std::pair{"/gz/page.txt", &text}}) {
    std::string body;
    HttpResponse resp;
    Error err = fetch(nginx.url(path), body, resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.get("Content-Encoding"), "") << path;
    EXPECT_TRUE(body == *expected) << path << ": " << body.size() << " bytes";
  }
}

TEST_F(NginxClient, ProbeLearnsSizeRangesAndValidators) {
  test::Nginx nginx;
  test::writeText(nginx.root() + "/files/video.mp4", randomBytes(1234567));
  ProbeInfo info;
  Download d;
  d.URL = nginx.url("/files/video.mp4");
  Error err = probe(engine, CancelToken(), d, info);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info.Size, 1234567);
  EXPECT_TRUE(info.Resumable);
  EXPECT_FALSE(info.ETag.empty());
  EXPECT_FALSE(info.LastMod.empty());
  EXPECT_EQ(info.FileName, "video.mp4");
  EXPECT_EQ(info.Category, "Video");

  d.URL = nginx.url("/files/missing.bin");
  err = probe(engine, CancelToken(), d, info);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "HTTP 404 Not Found");
  EXPECT_TRUE(err.isFatal());
}

TEST_F(NginxClient, TLSIsVerifiedAgainstTheTrustedStore) {
  test::Nginx nginx({.root = "", .serverConfig = "", .tls = true});
  test::writeText(nginx.root() + "/secure.bin", "over tls");
  std::string body;
  HttpResponse resp;
  Error untrusted = fetch(nginx.url("/secure.bin"), body, resp);
  EXPECT_EQ(untrusted.message(),
            "the server's certificate is not trusted: unable to get local issuer certificate")
      << "a certificate of an unknown authority is refused, in words";

  ScopedEnv trust("SSL_CERT_FILE", nginx.caFile());
  body.clear();
  Error err = fetch(nginx.url("/secure.bin"), body, resp);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(body, "over tls");
}

TEST_F(NginxClient, ACAFileIsTrustedBesideTheSystemStore) {
  test::Nginx own({.root = "", .serverConfig = "", .tls = true});     // the user's own CA
  test::Nginx listed({.root = "", .serverConfig = "", .tls = true});  // a CA the system trusts
  test::writeText(own.root() + "/f.bin", "own");
  test::writeText(listed.root() + "/f.bin", "listed");
  ScopedEnv system("SSL_CERT_FILE", listed.caFile());
  useCAFile(own.caFile());
  for (const auto* server : {&own, &listed}) {
    std::string body;
    HttpResponse resp;
    Error err = fetch(server->url("/f.bin"), body, resp);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(body, server == &own ? "own" : "listed");
  }
}

TEST_F(NginxClient, ACAFileThatCannotBeUsedFailsTheRequestNamingIt) {
  test::Nginx nginx({.root = "", .serverConfig = "", .tls = true});
  test::Nginx plain;
  test::writeText(nginx.root() + "/f.bin", "secure");
  test::writeText(plain.root() + "/f.bin", "plain");
  const std::string notPEM = home.path() + "/notes.txt";
  test::writeText(notPEM, "not a certificate\n");
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {home.path() + "/missing.pem", "cannot be read: No such file or directory"},
      {home.path(), "cannot be read: Is a directory"},
      {notPEM, "holds no certificate in PEM form"},
      // A key is PEM, but no certificate.
      {nginx.dir() + "/tls/server.key", "holds no certificate in PEM form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    useCAFile(c.path);
    std::string body;
    HttpResponse resp;
    Error err = fetch(nginx.url("/f.bin"), body, resp);
    EXPECT_EQ(err.message(), "the CA file " + c.path + " " + c.error);
    EXPECT_TRUE(err.isFatal());
    // Without TLS the file plays no part.
    err = fetch(plain.url("/f.bin"), body, resp);
    EXPECT_FALSE(err) << err.message();
  }
}

}  // namespace
}  // namespace quenvar
