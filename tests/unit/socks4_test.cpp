// The own SOCKS4/SOCKS4a dialer: the bytes on the wire, the replies and their texts, time-outs
// and cancellation, and downloads through it by the HTTP client (against a scripted proxy that
// relays to a local server, so no destination is ever contacted).

#include "network/socks4.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "network/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_socks4.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeSocks4;

// Gives two upper-case digits per byte with single spaces between them, so 0x04 0xC3 becomes "04
// C3". The loop variable is unsigned: a plain char may be negative for bytes above 0x7F, and the
// shift would then index outside the digits.
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The text "ignored" follows the user in the spec. The exact request bytes expected below do not
// contain it, so a request that carried it would fail those comparisons.
ProxySpec socks4Spec(int port, std::string user = "") {
  return ProxySpec{"socks4", "127.0.0.1", port, std::move(user), "ignored", ""};
}

TEST(Socks4Request, ExactBytes) {
  struct Case {
    const char* host;
    int port;
    const char* user;
    const char* want;  // hex, or the error text
  };
  const Case cases[] = {
      {"10.1.2.3", 80, "ab", "04 01 00 50 0A 01 02 03 61 62 00"},
      {"files.lan", 443, "", "04 01 01 BB 00 00 00 01 00 66 69 6C 65 73 2E 6C 61 6E 00"},
      {"::ffff:10.1.2.3", 8080, "", "04 01 1F 90 0A 01 02 03 00"},
      {"2001:db8::1", 80, "", "socks4: IPv6 destinations are not supported"},
      {"10.1.2.3", 0, "", "socks4: bad port"},
      // The user ID and the name go as stored, never converted.
      {"X.Y", 1, "u@%:\xc3\xa9", "04 01 00 01 00 00 00 01 75 40 25 3A C3 A9 00 58 2E 59 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string out;
    Error err = socks4Request(c.host, c.port, c.user, out);
    // One column serves both outcomes, so a row that should fail but succeeds shows the bytes it
    // built in the failure message.
    EXPECT_EQ(err ? err.message() : hex(out), c.want);
  }
}

TEST(Socks4Dial, RepliesAndBrokenAnswers) {
  struct Case {
    FakeSocks4::Reply reply;
    unsigned char status;
    const char* want;
    unsigned char version = 0;
  };
  const Case cases[] = {
      {FakeSocks4::Reply::status, 91, "socks4: request rejected or failed"},
      {FakeSocks4::Reply::status, 92, "socks4: identd check failed (check the username)"},
      {FakeSocks4::Reply::status, 93, "socks4: identd check failed (check the username)"},
      {FakeSocks4::Reply::status, 0x22, "socks4: unexpected reply 0x22"},
      // A grant is one only in a reply of version 0.
      {FakeSocks4::Reply::status, 90, "socks4: unexpected reply version 0x04", 4},
      {FakeSocks4::Reply::status, 90, "socks4: unexpected reply version 0x5a", 0x5a},
      {FakeSocks4::Reply::threeBytes, 0, "socks4: unexpected EOF"},
      {FakeSocks4::Reply::closeAtOnce, 0, "socks4: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The second argument is the port to relay to. It is 0 here because no row ends in an accepted
    // grant.
    FakeSocks4 proxy(c.reply, 0, c.status, c.version);
    int64_t socket = -1;
    Error err = socks4Dial(CancelToken(), socks4Spec(proxy.port()), "10.1.2.3:80", socket);
    ASSERT_TRUE(err);
    // rfind with position 0 is a prefix test. The closeAtOnce row gives only "socks4: ", leaving
    // the rest of that error's text open.
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message();
    // A failed dial must leave the caller's socket at -1, so that no half-open connection is
    // handed out.
    EXPECT_EQ(socket, -1);
  }
  int64_t socket = -1;
  Error err = socks4Dial(CancelToken(), socks4Spec(1), "10.1.2.3:80", socket);
  EXPECT_TRUE(err) << "nothing listens on port 1";
  // 99999 is above 65535, the highest port. The proxy address is the same dead one as before, so
  // this text shows that the bad port is reported and not the failed connection.
  err = socks4Dial(CancelToken(), socks4Spec(1), "10.1.2.3:99999", socket);
  EXPECT_EQ(err.message(), "socks4: bad port");
}

TEST(Socks4Dial, SilentProxyIsLeftAtTheTimeOutOrAtOnceWhenCancelled) {
  EXPECT_EQ(kSocks4HandshakeTimeout, 15s);
  EXPECT_EQ(kSocks4ConnectTimeout, 15s);
  FakeSocks4 proxy(FakeSocks4::Reply::silence);
  CancelToken ctx;
  // The dial blocks this thread, so the cancel has to come from another one. It falls about 300 ms
  // in, which leaves about 100 ms of the 400 ms limit for the dial to notice.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  int64_t socket = -1;
  Error err = socks4Dial(ctx, socks4Spec(proxy.port()), "10.1.2.3:80", socket);
  const auto took = Clock::now() - start;
  // The thread uses ctx by reference and must be joined before either is destroyed; destroying a
  // joinable std::thread ends the program. The time is taken before the join, so waiting for the
  // thread does not count.
  canceller.join();
  EXPECT_TRUE(err.isCancellation()) << err.message();
  EXPECT_LT(took, 400ms) << "left within 100 ms of the cancel";

  // Left alone, the handshake gives up at its fixed time-out.
  const auto waitStart = Clock::now();
  // A new token is needed because ctx is already cancelled. This part waits out the real 15 s
  // time-out, and the limits of 14 s and 20 s allow for timer slack and a busy machine.
  err = socks4Dial(CancelToken(), socks4Spec(proxy.port()), "10.1.2.3:80", socket);
  const auto waited = Clock::now() - waitStart;
  EXPECT_EQ(err.message(), "socks4: i/o timeout");
  EXPECT_GE(waited, 14s);
  EXPECT_LT(waited, 20s);
}

class Socks4Client : public ::testing::Test {
 protected:
  // The received bytes are appended and body is not cleared first, so a test that compares the
  // body passes a new string for each fetch.
  Error fetch(const HttpClient& client, const std::string& url, std::string& body,
              const CancelToken& ctx = CancelToken()) {
    return client.get(
        ctx, HttpRequest{url, {}}, [](const HttpResponse&) { return true; },
        [&](const char* data, size_t n) {
          body.append(data, n);
          return true;
        });
  }
  test::FakeHttpServer server;
};

TEST_F(Socks4Client, DownloadsThroughSocks4AndSocks4aWithoutResolvingNames) {
  server.on("/f", [](const test::FakeRequest&, test::FakeConnection& c) {
    c.sendResponse(200, {}, "through the proxy");
  });
  FakeSocks4 proxy(FakeSocks4::Reply::grant, server.port());
  HttpClient client(buildTransport(socks4Spec(proxy.port(), "me")));
  for (const char* url : {"http://192.0.2.10/f", "http://files.example.invalid:8080/f"}) {
    SCOPED_TRACE(url);
    std::string body;
    Error err = fetch(client, url, body);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(body, "through the proxy");
  }
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(hex(requests[0]), "04 01 00 50 C0 00 02 0A 6D 65 00");
  // The length is given because the text holds zero bytes, at which a plain C string would end: 8
  // header bytes, 3 for "me" and its zero, 21 for the name and 1 for the last zero make 33.
  EXPECT_EQ(requests[1], std::string("\x04\x01\x1f\x90\0\0\0\x01me\0files.example.invalid\0", 33));
  EXPECT_EQ(server.requests().front().header("Host"), "192.0.2.10");
  EXPECT_EQ(server.requests().back().header("Host"), "files.example.invalid:8080");
}

TEST_F(Socks4Client, KeptConnectionIsReusedAndLoopbackIsDirect) {
  server.on("/f", [](const test::FakeRequest&, test::FakeConnection& c) {
    c.sendResponse(200, {}, "x");
  });
  FakeSocks4 proxy(FakeSocks4::Reply::grant, server.port());
  HttpClient client(buildTransport(socks4Spec(proxy.port())));
  // The fetches run one after another on one client, so a count of 1 means that the second and
  // third used the connection opened by the first.
  for (int i = 0; i < 3; ++i) {
    std::string body;
    ASSERT_FALSE(fetch(client, "http://192.0.2.10/f", body));
  }
  EXPECT_EQ(proxy.connections(), 1);
  std::string body;
  ASSERT_FALSE(fetch(client, server.url("/f"), body));
  EXPECT_EQ(proxy.connections(), 1) << "a loopback destination never goes through the proxy";
}

TEST_F(Socks4Client, FailuresReachTheCallerAndACancelEndsTheDialAtOnce) {
  FakeSocks4 rejecting(FakeSocks4::Reply::status, 0, 91);
  std::string body;
  Error err =
      fetch(HttpClient(buildTransport(socks4Spec(rejecting.port()))), "http://192.0.2.10/f", body);
  EXPECT_EQ(err.message(), "socks4: request rejected or failed");
  // The same proxy would answer with a rejection, so the different text shows that an IPv6
  // destination fails on its own account.
  err = fetch(HttpClient(buildTransport(socks4Spec(rejecting.port()))), "http://[2001:db8::1]/f",
              body);
  EXPECT_EQ(err.message(), "socks4: IPv6 destinations are not supported");

  FakeSocks4 silent(FakeSocks4::Reply::silence);
  CancelToken ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  const auto start = Clock::now();
  err = fetch(HttpClient(buildTransport(socks4Spec(silent.port()))), "http://192.0.2.10/f", body,
              ctx);
  const auto took = Clock::now() - start;
  canceller.join();
  EXPECT_TRUE(err.isCancellation()) << err.message();
  EXPECT_LT(took, 400ms) << "a pause leaves a silent proxy within 100 ms";
}

}  // namespace
}  // namespace quenvar
