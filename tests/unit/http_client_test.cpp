/*
 * Runs the HTTP client against fake servers on loopback ports and checks both ends of the
 * exchange: what the caller receives and what the server recorded. A test registers handlers by
 * path, sends requests through fetch() or client.get(), then compares status, body, final URL or
 * error with its table of cases. Tests on the shared fixture get one server and one client, so
 * request and connection counts add up within a test. A few tests call the URL, credential and
 * own-address helpers directly, without a network. The socket test reads /proc/self/fd, and the
 * own-address test needs kPort to be free.
 */
#include "network/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "base/local_port.hpp"
#include "base/strings.hpp"
#include "network/own_address.hpp"
#include "network/url.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_socks4.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::FakeHttpServer;
using test::FakeRequest;

// What one GET left behind. After a failure, response and body keep whatever arrived before the
// error, so response is still default-built if its callback was not reached.
struct Fetched {
  Error error;
  HttpResponse response;
  std::string body;
};

// Collects a whole response through the two streaming callbacks. It leaves the request's
// credentialsURL at its default and accepts every response, so tests that need another setting or
// an early stop call client.get() themselves.
Fetched fetch(const HttpClient& client, const std::string& url, Headers headers = {},
              const CancelToken& ctx = CancelToken()) {
  Fetched out;
  HttpRequest req{url, std::move(headers)};
  // The callbacks write to the local result by reference, which works because get() blocks until
  // the transfer has ended.
  out.error = client.get(
      ctx, req,
      [&](const HttpResponse& r) {
        out.response = r;
        return true;
      },
      [&](const char* data, size_t n) {
        // The body may come in several pieces, so they are appended rather than assigned.
        out.body.append(data, n);
        return true;
      });
  return out;
}

// GoogleTest builds a new fixture for each test, so handlers, recorded requests and kept-alive
// connections do not carry over. Members are destroyed in reverse order: the client goes before
// the server it talks to.
class HttpClientTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  // No proxy is given, so requests connect straight to the host in the URL.
  HttpClient client{buildTransport(std::nullopt)};
};

TEST_F(HttpClientTest, StreamsBodyAndReusesTheConnection) {
  server.on("/file", [](const FakeRequest&, FakeConnection& c) {
    c.sendResponse(200, {{"ETag", "\"v1\""}}, "hello world");
  });
  for (int i = 0; i < 3; ++i) {
    Fetched f = fetch(client, server.url("/file?x=1"));
    ASSERT_FALSE(f.error) << f.error.message();
    EXPECT_EQ(f.response.status, 200);
    // Sent as "ETag" and looked up as "etag": header names must match whatever their case.
    EXPECT_EQ(f.response.headers.get("etag"), "\"v1\"");
    EXPECT_EQ(f.response.finalURL, server.url("/file?x=1"));
    EXPECT_EQ(f.body, "hello world");
  }
  // Three requests over one connection. This count holds because each fetch finishes its body
  // before the next one starts.
  EXPECT_EQ(server.connections(), 1) << "kept-alive connection is reused";
  FakeRequest seen = server.requests().front();
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_FALSE(seen.has("Accept-Encoding")) << "no compression is asked for by the client";
}

// The fixture has built the client before the variables are set, so this covers a proxy lookup
// made at request time. A client that obeyed them would go to port 9 and miss the fake server.
TEST_F(HttpClientTest, IgnoresProxiesFromTheEnvironment) {
  server.on("/direct", [](const FakeRequest&, FakeConnection& c) { c.sendResponse(200, {}, "d"); });
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, "http://127.0.0.1:9", 1);
  }
  Fetched f = fetch(client, server.url("/direct"));
  // Cleared before the assertions: a failing ASSERT leaves the test at once, and the variables
  // would stay set for later tests in this process.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  ASSERT_FALSE(f.error) << f.error.message();
  EXPECT_EQ(f.body, "d");
}

// /hop/N redirects to /hop/N-1 until /hop/0 answers.
void chain(FakeHttpServer& server, int hops) {
  // Registers hops + 1 handlers, since both ends count: chain(server, 11) serves /hop/0 to
  // /hop/11. The index is captured by value because the handler runs after its loop pass is over.
  for (int i = 0; i <= hops; ++i) {
    server.on("/hop/" + std::to_string(i), [i](const FakeRequest&, FakeConnection& c) {
      if (i == 0) {
        c.sendResponse(200, {}, "end");
      } else {
        c.sendResponse(302, {{"Location", "/hop/" + std::to_string(i - 1)}}, "moved");
      }
    });
  }
}

// /hop/N costs N redirects. From /hop/10 the tenth redirect lands on /hop/0, which answers 200.
// From /hop/11 the tenth lands on /hop/1, whose own 302 would be the eleventh and ends the call
// with an error.
TEST_F(HttpClientTest, FollowsAtMostTenRedirects) {
  chain(server, 11);
  Fetched ten = fetch(client, server.url("/hop/10"));
  ASSERT_FALSE(ten.error) << ten.error.message();
  EXPECT_EQ(ten.body, "end");
  // finalURL names the URL that answered, not the one asked for.
  EXPECT_EQ(ten.response.finalURL, server.url("/hop/0"));

  Fetched eleven = fetch(client, server.url("/hop/11"));
  ASSERT_TRUE(eleven.error);
  EXPECT_EQ(eleven.error.message(), "stopped after 10 redirects");
}

TEST_F(HttpClientTest, RedirectLocationsResolveAndOnlyWebSchemesAreFollowed) {
  struct Case {
    std::string location;
    std::string finalPath;  // "" when the redirect must fail
  };
  // Locations resolve against /dir/start?k=v. "b" replaces the last segment and drops the query,
  // giving /dir/b; "../up" climbs out of /dir, giving /up.
  const Case cases[] = {
      {"/a/b?q=1", "/a/b?q=1"},   {"b", "/dir/b"},           {"../up", "/up"},
      {"file:///etc/passwd", ""}, {"ftp://127.0.0.1/x", ""}, {"gopher://127.0.0.1/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // Holding the case by reference is sound here because its request completes within the same
    // loop pass.
    server.on("/dir/start", [&](const FakeRequest&, FakeConnection& conn) {
      conn.sendResponse(301, {{"Location", c.location}}, "");
    });
    for (const char* p : {"/a/b", "/dir/b", "/up"}) {
      server.on(p,
                [](const FakeRequest&, FakeConnection& conn) { conn.sendResponse(200, {}, "ok"); });
    }
    Fetched f = fetch(client, server.url("/dir/start?k=v"));
    if (c.finalPath.empty()) {
      EXPECT_TRUE(f.error);
      continue;
    }
    ASSERT_FALSE(f.error) << f.error.message();
    EXPECT_EQ(f.response.finalURL, server.url(c.finalPath));
    EXPECT_EQ(f.body, "ok");
  }
}

// Sub-requests (a playlist's segments and keys) and redirects alike: the cookie goes to the host
// it was given for and its subdomains, whatever the port; Authorization only to the same scheme,
// host and port. "localhost" and its subdomains resolve to the loopback address without DNS.
TEST_F(HttpClientTest, CredentialsGoOnlyWhereTheyWereGiven) {
  FakeHttpServer other;  // the same address, another port
  const std::string port = std::to_string(server.port()), otherPort = std::to_string(other.port());
  const std::string given = "http://localhost:" + port + "/list.m3u8";
  server.on("/go", [](const FakeRequest& r, FakeConnection& c) {
    c.sendResponse(302, {{"Location", r.target.substr(r.target.find('=') + 1)}}, "");
  });
  for (FakeHttpServer* s : {&server, &other}) {
    s->on("/seg", [](const FakeRequest&, FakeConnection& c) { c.sendResponse(200, {}, "ok"); });
  }
  struct Case {
    std::string host, port;
    bool cookie, authorization;
  };
  const Case cases[] = {
      {"localhost", port, true, true},
      {"files.localhost", port, true, false},
      {"xlocalhost.localhost", port, true, false},
      {"localhost", otherPort, true, false},
      {"127.0.0.1", port, false, false},
      {"127.0.0.1", otherPort, false, false},
  };
  for (const auto& c : cases) {
    const std::string target = "http://" + c.host + ":" + c.port + "/seg";
    for (bool redirected : {false, true}) {
      SCOPED_TRACE(target + (redirected ? " through a redirect" : ""));
      Headers h;
      h.set("Authorization", "Basic dTpw");
      h.set("Cookie", "sid=1");
      h.set("Referer", "http://example.test/");
      HttpRequest req{redirected ? "http://localhost:" + port + "/go?to=" + target : target, h};
      // Credentials are tied to the list's URL, not to the URL being requested. That is what lets
      // a direct request to a foreign host go out without them.
      req.credentialsURL = given;
      Error err = client.get(
          CancelToken(), req, [](const HttpResponse&) { return true; },
          [](const char*, size_t) { return true; });
      ASSERT_FALSE(err) << err.message();
      // The port alone tells the two servers apart, as the hosts in the table all lead to this
      // machine.
      FakeHttpServer& reached = c.port == port ? server : other;
      const FakeRequest last = reached.requests().back();
      // Guards the checks below against reading a request left over from an earlier case.
      ASSERT_EQ(last.path(), "/seg");
      EXPECT_EQ(last.has("Cookie"), c.cookie);
      EXPECT_EQ(last.has("Authorization"), c.authorization);
      EXPECT_EQ(last.header("Referer"), "http://example.test/")
          << "other headers are carried along";
      if (redirected) {
        const auto all = server.requests();
        // Requests pile up over the cases and /seg may follow /go on the same server, so the
        // search runs backwards to find this pass's hop.
        const auto hop = std::find_if(all.rbegin(), all.rend(),
                                      [](const FakeRequest& r) { return r.path() == "/go"; });
        ASSERT_NE(hop, all.rend());
        EXPECT_TRUE(hop->has("Cookie") && hop->has("Authorization")) << "the first hop is theirs";
      }
    }
  }
}

// Checks the two rules on parsed URLs alone. The first row passes both because host case is
// ignored and 443 is the https default. Going from https down to http loses even the cookie, also
// when the port stays 443; going from http up to https keeps the cookie but not Authorization.
TEST(CredentialScope, CookieByHostAndAuthorizationByOrigin) {
  struct Case {
    const char* given;
    const char* target;
    bool cookie, authorization;
  };
  const Case cases[] = {
      {"https://example.com/a", "https://EXAMPLE.com:443/b", true, true},
      {"https://example.com/a", "http://example.com/a", false, false},
      {"https://example.com/a", "http://example.com:443/a", false, false},
      {"http://example.com/a", "https://example.com/a", true, false},
      {"https://example.com/a", "https://cdn.example.com/s.ts", true, false},
      {"http://example.com/a", "http://example.com:8080/a", true, false},
      {"http://a.example.com/a", "http://example.com/a", false, false},
      {"http://example.com/a", "http://badexample.com/a", false, false},
      {"http://[::1]:8000/a", "http://[::1]:8000/k", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.given) + " -> " + c.target);
    auto given = parseURL(c.given), target = parseURL(c.target);
    // Both results are dereferenced below, so a URL that does not parse has to end the test here.
    ASSERT_TRUE(given && target);
    EXPECT_EQ(mayCarryCookie(*given, *target), c.cookie);
    EXPECT_EQ(mayCarryAuthorization(*given, *target), c.authorization);
  }
}

// A header with a line break would end early and smuggle headers or a whole second request.
TEST_F(HttpClientTest, HeadersWithControlCharactersAreNeverSent) {
  server.on("/f", [](const FakeRequest&, FakeConnection& c) { c.sendResponse(200, {}, "ok"); });
  struct Case {
    std::string name, value;
  };
  // Names are checked as well as values, and a lone CR or LF is refused like a full line break.
  // The NUL case passes its length of 3 explicitly, since a plain literal would end after "a".
  const Case refused[] = {
      {"Cookie", "a=b\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\nX-Injected: 1"},
      {"Cookie", "a=b\nX-Injected: 1"},
      {"Referer", "http://x.test/\r"},
      {"User-Agent", std::string("a\0b", 3)},
      {"Cookie", "a=\x01"},
      {"Cookie", "a=\x7f"},
      {"X-Injected: 1\r\nCookie", "a=b"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name + ": " + c.value);
    Headers h;
    // A valid header goes along to show that one bad field refuses the whole request.
    h.set("Accept", "*/*");
    h.set(c.name, c.value);
    Fetched f = fetch(client, server.url("/f"), h);
    ASSERT_TRUE(f.error);
    EXPECT_TRUE(f.error.isFatal()) << "retrying cannot cure it";
    EXPECT_TRUE(startsWith(f.error.message(), "invalid header field")) << f.error.message();
  }
  // Has to come before the tab request below, which does open a connection.
  EXPECT_EQ(server.connections(), 0) << "nothing was sent";

  Headers tab;
  tab.set("Cookie", "a=b;\tc=d");
  Fetched f = fetch(client, server.url("/f"), tab);
  ASSERT_FALSE(f.error) << f.error.message();
  EXPECT_EQ(server.requests().back().header("Cookie"), "a=b;\tc=d") << "a tab is no line break";
}

TEST_F(HttpClientTest, CancellationEndsABlockedCallAtOnce) {
  server.on("/never", [](const FakeRequest&, FakeConnection& c) { c.hold(); });
  CancelToken ctx;
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    // Waiting for the request to arrive makes sure the cancel hits a call in progress, not one
    // that has yet to connect. The extra 50 ms lets the client settle into waiting for the
    // response.
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    std::this_thread::sleep_for(50ms);
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  Fetched f = fetch(client, server.url("/never"), {}, ctx);
  auto returned = std::chrono::steady_clock::now();
  // Joined before any ASSERT, because returning early with a joinable thread would terminate the
  // process. The join also makes reading cancelledAt free of a race.
  canceller.join();
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error.kind(), ErrorKind::cancelled);
  EXPECT_LT(returned - cancelledAt, 100ms);

  // Running out of time must be told apart from a cancel by the caller, so the same blocked path
  // is expected to give another kind.
  Fetched timed = fetch(client, server.url("/never"), {}, CancelToken().withTimeout(200ms));
  EXPECT_EQ(timed.error.kind(), ErrorKind::deadline);
}

// Both handlers promise 100 bytes and deliver fewer, 9 and 4, so the failure falls after the
// headers were accepted. The first ends with an orderly close, the second with a reset.
TEST_F(HttpClientTest, BodyCutShortOrResetIsAnError) {
  server.on("/short", [](const FakeRequest&, FakeConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    c.close();
  });
  server.on("/reset", [](const FakeRequest&, FakeConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    // Gives the first bytes time to reach the client, since a reset can discard data not yet read.
    c.sleepFor(20ms);
    c.reset();
  });
  for (const char* path : {"/short", "/reset"}) {
    Fetched f = fetch(client, server.url(path));
    EXPECT_TRUE(f.error) << path;
    EXPECT_EQ(f.error.kind(), ErrorKind::ordinary) << path;
  }
}

// Returning false from the response callback is a normal way to stop: get() reports no error and
// the body callback is not called, though 1 MiB was on offer.
TEST_F(HttpClientTest, ResponseCallbackCanCloseTheBodyUnread) {
  server.on("/big", [](const FakeRequest&, FakeConnection& c) {
    c.sendResponse(200, {}, std::string(1 << 20, 'x'));
  });
  size_t bodyBytes = 0;
  HttpResponse seen;
  Error err = client.get(
      CancelToken(), HttpRequest{server.url("/big"), {}},
      [&](const HttpResponse& r) {
        seen = r;
        return false;
      },
      [&](const char*, size_t n) {
        bodyBytes += n;
        return true;
      });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(bodyBytes, 0u);
}

TEST_F(HttpClientTest, ConnectionRefusedIsATransportError) {
  // Read while the server is still running; after stop() the port should have no listener.
  int port = server.port();
  server.stop();
  Fetched f = fetch(client, "http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error.kind(), ErrorKind::ordinary);
}

// This process's sockets connected to `port` on a loopback address, each with whether it is
// closed in child processes.
std::vector<std::pair<int, bool>> socketsTo(int port) {
  std::vector<std::pair<int, bool>> found;
  // Looks at every open descriptor of the process. Files, listening sockets and the directory
  // handle of this loop have no peer, so getpeername fails and they are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // Stays -1 for other address families, which matches no port.
    int peerPort = -1;
    if (peer.ss_family == AF_INET) {
      peerPort = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peerPort = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    }
    // Matching on the peer's port picks the connecting end. The fake server's accepted end lives
    // in this process too, but its peer is the client's own port.
    if (peerPort == port) found.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return found;
}

// A started program never inherits a download's connection.
TEST_F(HttpClientTest, ConnectionsAreClosedInChildProcesses) {
  server.on("/f", [](const FakeRequest&, FakeConnection& c) { c.sendResponse(200, {}, "body"); });
  // A request to an HTTP proxy carries the full URL as its target, so this handler is registered
  // under the full URL instead of a path.
  server.on("http://files.example.invalid/f",
            [](const FakeRequest&, FakeConnection& c) { c.sendResponse(200, {}, "body"); });
  test::FakeSocks4 socks4(test::FakeSocks4::Reply::grant, server.port());
  struct Case {
    const char* name;
    std::optional<ProxySpec> spec;
    std::string url;
    int peerPort;  // what the client connects to
  };
  // The proxied URLs use a reserved name and a documentation address, so they can be fetched only
  // through the proxy. With SOCKS4 the client's socket ends at the proxy, hence its port and not
  // the server's.
  const Case cases[] = {
      {"direct", std::nullopt, server.url("/f"), server.port()},
      {"http proxy", ProxySpec{"http", "127.0.0.1", server.port(), "", "", ""},
       "http://files.example.invalid/f", server.port()},
      {"socks4", ProxySpec{"socks4", "127.0.0.1", socks4.port(), "", "", ""}, "http://192.0.2.10/f",
       socks4.port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient through(buildTransport(c.spec));
    std::vector<std::pair<int, bool>> seen;
    Error err = through.get(
        CancelToken(), HttpRequest{c.url, {}}, [](const HttpResponse&) { return true; },
        [&](const char*, size_t) {
          // Inspected from inside the body callback, while the connection is certain to be open.
          seen = socketsTo(c.peerPort);
          return true;
        });
    ASSERT_FALSE(err) << err.message();
    // Without this check an empty list would let the loop below pass with nothing examined.
    ASSERT_FALSE(seen.empty()) << "no connection to port " << c.peerPort << " during the body";
    for (auto [fd, closeOnExec] : seen) EXPECT_TRUE(closeOnExec) << "descriptor " << fd;
  }
}

// Covers two ways to grow too large: one line of 307,200 bytes, and 400 lines of about 1,000 bytes
// that are modest alone but exceed 400,000 bytes together. Both must give the same message.
TEST_F(HttpClientTest, AnOversizedResponseHeaderIsNamedAsSuch) {
  server.on("/long-line", [](const FakeRequest&, FakeConnection& c) {
    c.sendResponse(200, {{"X-Big", std::string(300 * 1024, 'a')}}, "x");
  });
  server.on("/many-lines", [](const FakeRequest&, FakeConnection& c) {
    test::HeaderList many;
    for (int i = 0; i < 400; ++i) {
      many.emplace_back("X-H" + std::to_string(i), std::string(1000, 'a'));
    }
    c.sendResponse(200, many, "x");
  });
  for (const char* path : {"/long-line", "/many-lines"}) {
    Fetched f = fetch(client, server.url(path));
    ASSERT_TRUE(f.error) << path;
    EXPECT_EQ(f.error.message(), "response header too large") << path;
  }
}

// The name of this machine when it resolves to a loopback address without the name saying so,
// else "".
std::string loopbackHostName() {
  // Zero-filled and read with one byte to spare, so the name stays terminated even if it is cut
  // short.
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0 || equalFold(name, "localhost")) return "";
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
  bool loopback = true;
  for (addrinfo* a = found; a; a = a->ai_next) {
    auto* in = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    loopback = loopback && (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  ::freeaddrinfo(found);
  return loopback ? name : "";
}

// The program's own page carries its API token: no link and no redirect may fetch it.
TEST_F(HttpClientTest, NothingIsFetchedFromTheProgramsOwnAddress) {
  std::unique_ptr<FakeHttpServer> own;
  try {
    own = std::make_unique<FakeHttpServer>("127.0.0.1", kPort);
  } catch (const std::exception&) {
    GTEST_SKIP() << "port " << kPort << " is taken; run this test where it is free (for example "
                 << "in a network namespace of its own)";
  }
  // Answers properly on purpose, so a request that slipped through would show up in the body and
  // in the recorded requests.
  own->on("/", [](const FakeRequest&, FakeConnection& c) {
    c.sendResponse(200, {{"Content-Type", "text/html"}}, "<html>token</html>");
  });
  server.on("/to", [](const FakeRequest& r, FakeConnection& c) {
    c.sendResponse(302, {{"Location", r.target.substr(r.target.find('?') + 1)}}, "");
  });
  const std::string port = std::to_string(kPort);
  std::vector<std::string> targets = {
      "127.0.0.1", "127.0.0.2",  "2130706433",  "127.1", "0x7f.0.0.1", "0.0.0.0",
      "localhost", "LocalHost.", "a.localhost", "[::1]", "[::]",       "[::ffff:127.0.0.1]",
  };
  if (std::string name = loopbackHostName(); !name.empty()) {
    targets.push_back(name);  // caught at the connected address, not by its name
  } else {
    std::cout << "[   NOTE   ] no host name of this machine resolves to loopback: the check of "
                 "the connected address is not exercised by a name\n";
  }
  for (const auto& host : targets) {
    const std::string target = "http://" + host + ":" + port + "/";
    for (const std::string& url : {target, server.url("/to?" + target)}) {
      SCOPED_TRACE(url);
      // The timeout keeps a missed refusal from hanging the test; it would then fail on the
      // message.
      Fetched f = fetch(client, url, {}, CancelToken().withTimeout(5s));
      ASSERT_TRUE(f.error);
      EXPECT_TRUE(startsWith(f.error.message(), "refusing to fetch from quenvar's own address "))
          << f.error.message();
      EXPECT_TRUE(f.error.isFatal());
      EXPECT_EQ(f.body, "");
    }
  }
  Fetched https =
      fetch(client, "https://127.0.0.1:" + port + "/", {}, CancelToken().withTimeout(5s));
  EXPECT_TRUE(startsWith(https.error.message(), "refusing to fetch")) << https.error.message();
  // Requests are counted rather than connections, because a name caught at the connected address
  // may already have opened one.
  EXPECT_EQ(own->requests().size(), 0u) << "a request reached the program's own address";
}

// Host and port must both match. Any 127.x.x.x address counts, as do its IPv4-mapped form and
// names under localhost, with case and a trailing dot ignored. "notlocalhost" and
// "localhost.example" merely contain the word. Hosts are passed without the brackets a URL needs.
TEST(OwnAddress, OnlyThePortOfThisProgramOnLocalAddresses) {
  struct Case {
    const char* host;
    int port;
    bool own;
  };
  for (auto c : {Case{"127.0.0.1", kPort, true}, Case{"127.255.0.9", kPort, true},
                 Case{"::ffff:127.0.0.1", kPort, true}, Case{"::", kPort, true},
                 Case{"files.LOCALHOST.", kPort, true}, Case{"127.0.0.1", kPort + 1, false},
                 Case{"10.0.0.1", kPort, false}, Case{"::ffff:10.0.0.1", kPort, false},
                 Case{"::2", kPort, false}, Case{"localhost.example", kPort, false},
                 Case{"notlocalhost", kPort, false}}) {
    EXPECT_EQ(isOwnAddress(c.host, c.port), c.own) << c.host << " " << c.port;
  }
}

TEST(ResolveURL, ReferencesAgainstTheAnsweringURL) {
  const std::string base = "http://h.test/dir/start?k=v";
  struct Case {
    const char* ref;
    const char* resolved;
  };
  // A bare fragment keeps the base's path and query, while a path reference drops the query.
  // "//other.test/p" borrows just the scheme, and a space in the path comes out as %20.
  for (auto c :
       {Case{"#frag", "http://h.test/dir/start?k=v#frag"}, Case{"b", "http://h.test/dir/b"},
        Case{"../up?x=1", "http://h.test/up?x=1"}, Case{"//other.test/p", "http://other.test/p"},
        Case{"https://s.test/a b", "https://s.test/a%20b"}}) {
    EXPECT_EQ(resolveURL(base, c.ref).value_or("none"), c.resolved) << c.ref;
  }
}

// The order of arguments matters: the second host must equal the first or lie below it, so a
// parent domain does not match its subdomain. The suffix has to start at a dot, which rules out
// badexample.com.
TEST(SameSite, HostAndSubdomainsOnly) {
  EXPECT_TRUE(sameSite("example.com", "example.com"));
  EXPECT_TRUE(sameSite("example.com", "CDN.Example.com"));
  EXPECT_FALSE(sameSite("example.com", "badexample.com"));
  EXPECT_FALSE(sameSite("a.example.com", "example.com"));
  EXPECT_FALSE(sameSite("example.com", "example.com.evil.test"));
}

}  // namespace
}  // namespace quenvar
