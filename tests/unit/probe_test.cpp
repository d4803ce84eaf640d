#include "transfer/probe.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"
#include "transfer/request.hpp"

namespace quenvar {
namespace {

using test::FakeConnection;
using test::FakeHttpServer;
using test::FakeRequest;
using test::HeaderList;

class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : engine(home.path(), test::directSettings(home.path() + "/dl")) {}

  std::shared_ptr<Download> entry(const std::string& url) {
    auto d = std::make_shared<Download>();
    d->URL = url;
    return d;
  }

  test::TempHome home;
  FakeHttpServer server;
  Engine engine;
};

TEST_F(ProbeTest, OutcomesByStatusAndHeaders) {
  struct Case {
    const char* name;
    std::string path;  // served at this path
    int status;
    HeaderList headers;
    int64_t size;
    bool resumable;
    const char* error;  // "" for success
    bool fatal;
  };
  const Case cases[] = {
      {"200 ranges",
       "/a.zip",
       200,
       {{"Accept-Ranges", "bytes"}, {"Content-Length", "1000"}},
       1000,
       true,
       "",
       false},
      {"200 no ranges", "/a.zip", 200, {{"Content-Length", "1000"}}, 1000, false, "", false},
      {"200 no length",
       "/a.zip",
       200,
       {{"Accept-Ranges", "bytes"}, {"Transfer-Encoding", "chunked"}},
       -1,
       false,
       "",
       false},
      {"206 total", "/a.zip", 206, {{"Content-Range", "bytes 0-0/1234"}}, 1234, true, "", false},
      {"206 star", "/a.zip", 206, {{"Content-Range", "bytes 0-0/*"}}, -1, false, "", false},
      {"206 garbage", "/a.zip", 206, {{"Content-Range", "bytes 0-0/12x"}}, -1, false, "", false},
      {"416 empty", "/a.zip", 416, {}, 0, false, "", false},
      {"404", "/a.zip", 404, {}, 0, false, "HTTP 404 Not Found", true},
      {"403", "/a.zip", 403, {}, 0, false, "HTTP 403 Forbidden", true},
      {"501", "/a.zip", 501, {}, 0, false, "HTTP 501 Not Implemented", false},
      {"503", "/a.zip", 503, {}, 0, false, "HTTP 503 Service Unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.on(c.path, [&](const FakeRequest&, FakeConnection& conn) {
      // A chunked answer gets its body by hand; the others send one byte at most.
      bool chunked = false;
      for (const auto& h : c.headers) chunked = chunked || h.first == "Transfer-Encoding";
      if (chunked) {
        std::string head =
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nTransfer-Encoding: chunked\r\n\r\n";
        conn.send(head + "1\r\nx\r\n0\r\n\r\n");
      } else {
        conn.sendResponse(c.status, c.headers, c.status == 200 ? std::string(1000, 'x') : "x");
      }
    });
    ProbeInfo info;
    Error err = probe(engine, CancelToken(), *entry(server.url(c.path)), info);
    if (*c.error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(err.isFatal(), c.fatal);
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(info.Size, c.size);
    EXPECT_EQ(info.Resumable, c.resumable);
    EXPECT_EQ(info.FileName, "a.zip");
    EXPECT_EQ(info.Category, "Compressed");
    EXPECT_EQ(info.Kind, "http");
  }
  // Every probe asked for the first byte only, with the download's headers.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Range"), "bytes=0-0");
    EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    EXPECT_EQ(r.header("User-Agent"), kDefaultUserAgent);
  }
}

TEST_F(ProbeTest, PagesStreamsAndNames) {
  struct Case {
    std::string path;
    HeaderList headers;
    bool html;
    const char* kind;
    const char* name;
  };
  const Case cases[] = {
      {"/dir/", {{"Content-Type", "text/html; charset=utf-8"}}, true, "http", "dir"},
      {"/page.html", {{"Content-Type", "text/html"}}, false, "http", "page.html"},
      {"/live", {{"Content-Type", "application/vnd.apple.mpegurl"}}, false, "hls", "live.ts"},
      {"/v/master.m3u8", {{"Content-Type", "text/plain"}}, false, "hls", "master.ts"},
      {"/get",
       {{"Content-Disposition", "attachment; filename*=UTF-8''na%C3%AFve.txt"}},
       false,
       "http",
       "na\xC3\xAFve.txt"},
      {"/evil",
       {{"Content-Disposition", "attachment; filename=\"../../etc/passwd\""}},
       false,
       "http",
       ".._.._etc_passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server.on(c.path.substr(0, c.path.size()), [&](const FakeRequest&, FakeConnection& conn) {
      conn.sendResponse(200, c.headers, "x");
    });
    ProbeInfo info;
    Error err = probe(engine, CancelToken(), *entry(server.url(c.path)), info);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(info.HTML, c.html);
    EXPECT_EQ(info.Kind, c.kind);
    EXPECT_EQ(info.FileName, c.name);
    if (std::string(c.kind) == "hls") {
      EXPECT_FALSE(info.Resumable);
    }
  }
}

TEST_F(ProbeTest, ProbeFollowsRedirectsAndReportsTheFinalURL) {
  server.on("/go", [&](const FakeRequest&, FakeConnection& c) {
    c.sendResponse(302, {{"Location", "/files/report.pdf?sig=1"}}, "");
  });
  server.on("/files/report.pdf", [](const FakeRequest&, FakeConnection& c) {
    c.sendResponse(206,
                   {{"Content-Range", "bytes 0-0/5000"},
                    {"ETag", "\"e\""},
                    {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}},
                   "x");
  });
  ProbeInfo info;
  ASSERT_FALSE(probe(engine, CancelToken(), *entry(server.url("/go")), info));
  EXPECT_EQ(info.FinalURL, server.url("/files/report.pdf?sig=1"));
  EXPECT_EQ(info.FileName, "report.pdf");
  EXPECT_EQ(info.Category, "Documents");
  EXPECT_EQ(info.ETag, "\"e\"");
  EXPECT_EQ(info.LastMod, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(dumpJSON(toJSON(info)).substr(0, 12), R"({"finalUrl":)");
}

TEST_F(ProbeTest, RequestCarriesTheDownloadsHeaders) {
  server.on("/f", [](const FakeRequest&, FakeConnection& c) { c.sendResponse(200, {}, "x"); });
  auto d = entry(server.url("/f"));
  d->UserAgent = "Mine/1";
  d->Referer = "http://ref.test/";
  d->Cookie = "a=1; b=2";
  d->User = "user";
  d->Pass = "";
  ProbeInfo info;
  ASSERT_FALSE(probe(engine, CancelToken(), *d, info));
  FakeRequest r = server.requests().back();
  EXPECT_EQ(r.header("User-Agent"), "Mine/1");
  EXPECT_EQ(r.header("Referer"), "http://ref.test/");
  EXPECT_EQ(r.header("Cookie"), "a=1; b=2");
  EXPECT_EQ(r.header("Authorization"), "Basic dXNlcjo=") << "an empty password is sent as such";
  EXPECT_EQ(r.header("Accept"), "*/*");

  HttpRequest bad;
  EXPECT_TRUE(newRequest(engine, *entry("not a url"), "not a url", bad));
}

TEST_F(ProbeTest, AShortAnswerLeavesItsConnectionForTheNextRequest) {
  const std::string big(4 << 20, 'x');
  server.on("/ranged", [](const FakeRequest&, FakeConnection& c) {
    c.sendResponse(206, {{"Content-Range", "bytes 0-0/1000"}, {"Accept-Ranges", "bytes"}}, "x");
  });
  server.on("/whole", [&](const FakeRequest&, FakeConnection& c) {
    c.sendResponse(200, {}, big);  // a server that ignores the range
  });
  server.on("/next", [](const FakeRequest&, FakeConnection& c) { c.sendResponse(200, {}, "n"); });
  struct Case {
    const char* path;
    int connections;  // after the probe and one more request
  };
  for (const Case& c : {Case{"/ranged", 1}, Case{"/whole", 2}}) {
    SCOPED_TRACE(c.path);
    const int before = server.connections();
    engine.httpClient()->transport()->closeIdleConnections();
    ProbeInfo info;
    ASSERT_FALSE(probe(engine, CancelToken(), *entry(server.url(c.path)), info));
    HttpRequest next;
    next.url = server.url("/next");
    ASSERT_FALSE(engine.httpClient()->get(
        CancelToken(), next, [](const HttpResponse&) { return true; },
        [](const char*, size_t) { return true; }));
    EXPECT_EQ(server.connections() - before, c.connections);
  }
}

TEST_F(ProbeTest, ApplyProbeRenamesAutomaticNamesOnce) {
  (*engine.cfg.Categories)[1].Dir = home.path() + "/zips";  // Compressed
  ProbeInfo info;
  info.Size = 10;
  info.Resumable = true;
  info.FileName = "real.zip";
  info.Kind = "http";

  auto typed = entry("http://h/x");
  typed->FileName = "mine.bin";
  typed->Dir = home.path() + "/dl";
  typed->Category = "General";
  applyProbe(engine, *typed, info);
  EXPECT_EQ(typed->FileName, "mine.bin");
  EXPECT_EQ(typed->Dir, home.path() + "/dl");
  EXPECT_TRUE(typed->Probed);
  EXPECT_EQ(typed->Size, 10);

  // A folder the user chose stays when the category follows the name.
  auto chosen = entry("http://h/x");
  chosen->FileName = "x";
  chosen->Dir = home.path() + "/mine";
  chosen->Category = "General";
  chosen->AutoName = chosen->AutoCat = true;
  applyProbe(engine, *chosen, info);
  EXPECT_EQ(chosen->FileName, "real.zip");
  EXPECT_EQ(chosen->Category, "Compressed");
  EXPECT_EQ(chosen->Dir, home.path() + "/mine");

  auto automatic = entry("http://h/x");
  automatic->FileName = "x";
  automatic->Category = "General";
  automatic->Dir = engine.categoryDir("General");
  automatic->AutoName = automatic->AutoCat = true;
  test::writeText(home.path() + "/zips/real.zip", "taken");
  applyProbe(engine, *automatic, info);
  EXPECT_EQ(automatic->FileName, "real (1).zip");
  EXPECT_EQ(automatic->Category, "Compressed");
  EXPECT_EQ(automatic->Dir, home.path() + "/zips");
  EXPECT_FALSE(automatic->AutoName);

  info.Kind = "hls";
  applyProbe(engine, *automatic, info);
  EXPECT_EQ(automatic->Kind, "hls");
  EXPECT_EQ(automatic->FileName, "real (1).zip") << "renamed at most once";
}

TEST_F(ProbeTest, ASilentServerIsLeftAtCancellationOrDeadline) {
  using namespace std::chrono_literals;
  server.on("/silent", [](const FakeRequest&, FakeConnection& c) { c.hold(); });
  auto d = entry(server.url("/silent"));
  CancelToken ctx;
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    server.waitForRequests(1, 5s);
    std::this_thread::sleep_for(30ms);
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  ProbeInfo info;
  Error err = probe(engine, ctx, *d, info);
  auto returned = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(err.kind(), ErrorKind::cancelled);
  EXPECT_LT(returned - cancelledAt, 100ms);

  // The caller's deadline (20 s for the probe endpoint) bounds a probe the same way.
  auto start = std::chrono::steady_clock::now();
  err = probe(engine, CancelToken().withTimeout(300ms), *d, info);
  EXPECT_EQ(err.kind(), ErrorKind::deadline);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(StatusErr, TextAndRetryClass) {
  struct Case {
    int status;
    const char* text;
    bool fatal;
  };
  const Case cases[] = {{404, "HTTP 404 Not Found", true},
                        {403, "HTTP 403 Forbidden", true},
                        {408, "HTTP 408 Request Timeout", false},
                        {425, "HTTP 425 Too Early", false},
                        {429, "HTTP 429 Too Many Requests", false},
                        {500, "HTTP 500 Internal Server Error", false},
                        {501, "HTTP 501 Not Implemented", false},
                        {599, "HTTP 599 ", false},
                        {499, "HTTP 499 ", true},
                        {302, "HTTP 302 Found", true}};
  for (const auto& c : cases) {
    Error err = statusErr(c.status);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(err.isFatal(), c.fatal) << c.status;
  }
}

}  // namespace
}  // namespace quenvar
