// Where a download's cookie and password go: a stream whose playlist lives on one server and
// whose segments, key and initialisation section live on another, reached directly and through
// a redirect. Only the playlist's own address gets Authorization; the cookie also goes to the
// same host on another port.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include "engine/engine.hpp"
#include "hls/download.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/hls_streams.hpp"
#include "support/temp_home.hpp"
#include "support/test_bytes.hpp"

namespace quenvar {
namespace {

using test::randomBytes;

using test::FakeConnection;
using test::FakeHttpServer;
using test::FakeRequest;

// PATH holds only an empty folder while the test runs: no ffmpeg remuxes the stream.
class NoPrograms {
 public:
  explicit NoPrograms(const std::string& dir) {
    std::filesystem::create_directories(dir);
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~NoPrograms() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(DownloadCredentials, StreamPartsOnOtherAddressesGetNoCookieOrPassword) {
  test::TempHome home;
  NoPrograms noPrograms(home.path() + "/bin");
  std::mutex mu;
  std::map<std::string, std::string> files;  // path -> body, for both servers
  FakeHttpServer site, media;                // 127.0.0.1 on two ports
  const std::string sitePort = std::to_string(site.port());
  const std::string mediaPort = std::to_string(media.port());
  const std::string other = "http://localhost:" + mediaPort;      // another host and port
  const std::string samePlace = "http://127.0.0.1:" + mediaPort;  // the same host, another port
  auto serve = [&](const FakeRequest& r, FakeConnection& c) {
    std::lock_guard lock(mu);
    c.sendResponse(200, {}, files[r.path()]);
  };
  for (FakeHttpServer* s : {&site, &media}) {
    for (const char* path :
         {"/v/index.m3u8", "/init.mp4", "/key", "/s/0.ts", "/s/1.ts", "/s/2.ts", "/s/3.ts"}) {
      s->on(path, serve);
    }
  }
  site.on("/r/2.ts", [&](const FakeRequest&, FakeConnection& c) {
    c.sendResponse(302, {{"Location", other + "/s/2.ts"}}, "");
  });

  const std::string key = randomBytes(16, 1);
  std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MAP:URI=\"" + other +
                     "/init.mp4\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + other + "/key\"\n";
  const std::string segmentURLs[] = {other + "/s/0.ts", "/s/1.ts", "/r/2.ts",
                                     samePlace + "/s/3.ts"};
  {
    std::lock_guard lock(mu);
    files["/init.mp4"] = randomBytes(100, 2);
    files["/key"] = key;
    for (int i = 0; i < 4; ++i) {
      files["/s/" + std::to_string(i) + ".ts"] =
          test::aesEncrypt(randomBytes(3000 + i, 10 + i), key, test::sequenceIV(i));
      list += "#EXTINF:1,\n" + segmentURLs[i] + "\n";
    }
    files["/v/index.m3u8"] = list + "#EXT-X-ENDLIST\n";
  }

  Engine engine(home.path(), test::directSettings(home.path() + "/dl"));
  auto d = std::make_shared<Download>();
  d->ID = "cred01";
  d->URL = site.url("/v/index.m3u8");
  d->FileName = "v.mp4";
  d->Dir = home.path() + "/dl";
  d->Kind = "hls";
  d->Cookie = "sid=1";
  d->User = "user";
  d->Pass = "secret";
  d->ensureLim();
  std::filesystem::create_directories(d->Dir);
  Error err = runHLS(engine, CancelToken(), *d);
  ASSERT_FALSE(err) << err.message();

  // Host header -> what its requests must carry.
  struct Want {
    bool cookie, authorization;
  };
  const std::map<std::string, Want> wants = {
      {"127.0.0.1:" + sitePort, {true, true}},
      {"localhost:" + mediaPort, {false, false}},
      {"127.0.0.1:" + mediaPort, {true, false}},
  };
  std::map<std::string, int> seen;
  for (FakeHttpServer* s : {&site, &media}) {
    for (const auto& r : s->requests()) {
      const std::string host = r.header("Host");
      SCOPED_TRACE(host + r.target);
      auto want = wants.find(host);
      ASSERT_NE(want, wants.end());
      EXPECT_EQ(r.has("Cookie"), want->second.cookie);
      EXPECT_EQ(r.has("Authorization"), want->second.authorization);
      ++seen[host];
    }
  }
  EXPECT_EQ(seen["127.0.0.1:" + sitePort], 3) << "the playlist, a segment and a redirect";
  EXPECT_EQ(seen["localhost:" + mediaPort], 4) << "initialisation, key and two segments";
  EXPECT_EQ(seen["127.0.0.1:" + mediaPort], 1);
}

}  // namespace
}  // namespace quenvar
