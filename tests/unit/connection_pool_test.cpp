// Connection reuse: a kept-alive connection is handed to the next request only when its last
// response ended cleanly, and idle connections close on their own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "network/http_client.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::FakeHttpServer;
using test::FakeRequest;

const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

struct Outcome {
  Error error;
  int status = 0;
  std::string body;
};

// A whole download of `url`, or with `unread` a probe's request that closes the body unread.
Outcome get(const HttpClient& client, const std::string& url, bool unread = false) {
  Outcome out;
  out.error = client.get(
      CancelToken().withTimeout(10s), HttpRequest{url, {}},
      [&](const HttpResponse& r) {
        out.status = r.status;
        return !unread;
      },
      [&](const char* data, size_t n) {
        out.body.append(data, n);
        return true;
      });
  return out;
}

int openFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST(ConnectionPool, BytesBeyondAResponseNeverReachTheNextRequest) {
  struct Case {
    const char* name;
    size_t excess;
    bool later;  // sent a little after the response instead of in the same write
  };
  for (auto c :
       {Case{"2 bytes in the same write", 2, false}, Case{"2 bytes a little later", 2, true},
        Case{"300000 bytes in the same write", 300000, false},
        Case{"300000 bytes a little later", 300000, true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> excessGoing{false};
    FakeHttpServer server;
    server.on("/excess", [&](const FakeRequest&, FakeConnection& conn) {
      const std::string excess(c.excess, 'X');
      if (c.later) {
        conn.send(kHead + "hello");
        conn.sleepFor(50ms);
        excessGoing = true;
        conn.send(excess);
      } else {
        excessGoing = true;
        conn.send(kHead + "hello" + excess);
      }
    });
    server.on("/next", [](const FakeRequest&, FakeConnection& conn) {
      conn.sendResponse(200, {}, "next!");
    });
    HttpClient client(buildTransport(std::nullopt));

    Outcome first = get(client, server.url("/excess"));
    ASSERT_FALSE(first.error) << first.error.message();
    EXPECT_EQ(first.body, "hello");
    ASSERT_TRUE(test::eventually([&] { return excessGoing.load(); }));
    std::this_thread::sleep_for(30ms);  // the excess is on its way

    Outcome download = get(client, server.url("/next"));
    EXPECT_FALSE(download.error) << download.error.message();
    EXPECT_EQ(download.body, "next!");
    Outcome probe = get(client, server.url("/next"), /*unread=*/true);
    EXPECT_FALSE(probe.error) << probe.error.message();
    EXPECT_EQ(probe.status, 200);
  }
}

// Bytes that reach a kept connection after it was taken for a new request (here: sent by the
// server before its answer) fail that request before any response arrived; it is sent once more
// on a new connection. A failure on a new connection, or after a response was delivered, is not.
TEST(ConnectionPool, ARequestThatFailsOnAReusedConnectionIsSentOnceMoreOnANewOne) {
  struct Case {
    const char* name;
    size_t junk;          // bytes sent before the answer to a reused connection
    bool cutShort;        // the answer to a reused connection ends early instead
    bool junkOnFreshToo;  // new connections get the junk as well
    bool succeeds;
    size_t requests;  // requests the server sees for the second call
  };
  const Case cases[] = {
      {"2 bytes of junk", 2, false, false, true, 2},
      {"300000 bytes of junk", 300000, false, false, true, 2},
      {"junk on every connection", 2, false, true, false, 1},
      {"body cut short after the response", 0, true, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::map<int, int> perConnection;  // requests seen on each connection
    FakeHttpServer server;
    server.on("/f", [&](const FakeRequest& r, FakeConnection& conn) {
      int n;
      {
        std::lock_guard lock(mu);
        n = ++perConnection[r.connection];
      }
      if (n == 1 && !c.junkOnFreshToo) {
        conn.send(kHead + "hello");
      } else if (c.cutShort) {
        conn.send(kHead + "he");
        conn.close();
      } else {
        conn.send(std::string(c.junk, 'X') + kHead + "hello");
      }
    });
    HttpClient client(buildTransport(std::nullopt));
    if (!c.junkOnFreshToo) {
      Outcome first = get(client, server.url("/f"));
      ASSERT_FALSE(first.error) << first.error.message();
    }
    const size_t before = server.requests().size();
    for (bool unread : {false, true}) {
      SCOPED_TRACE(unread ? "body unread" : "body read");
      if (unread && !c.succeeds) continue;
      Outcome again = get(client, server.url("/f"), unread);
      EXPECT_EQ(!again.error, c.succeeds) << again.error.message();
      if (!unread) {
        EXPECT_EQ(server.requests().size() - before, c.requests);
      }
      if (c.succeeds) {
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.body, unread ? "" : "hello");
      }
    }
  }
}

// Connections to hosts that are never asked again, and a burst of them to one host, close once
// they have been idle for the idle time: the process ends up with the descriptors it started with.
TEST(ConnectionPool, IdleConnectionsCloseAfterTheIdleTimeWithoutFurtherUse) {
  std::vector<std::unique_ptr<FakeHttpServer>> servers;
  for (int i = 2; i <= 15; ++i) {
    servers.push_back(std::make_unique<FakeHttpServer>("127.0.0." + std::to_string(i)));
    servers.back()->on("/f", [](const FakeRequest&, FakeConnection& conn) {
      conn.sendResponse(200, {}, "hello");
    });
  }
  FakeHttpServer& busy = *servers.front();
  busy.on("/slow", [](const FakeRequest&, FakeConnection& conn) {
    conn.sleepFor(300ms);  // so that the burst's requests overlap
    conn.sendResponse(200, {}, "hello");
  });
  auto transport = buildTransport(std::nullopt);
  transport->setIdleTimeout(2s);
  HttpClient client(transport);
  const int start = openFds();

  for (const auto& s : servers) {
    Outcome o = get(client, s->url("/f"));
    ASSERT_FALSE(o.error) << s->url("/f") << ": " << o.error.message();
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < 40; ++i) {
    burst.emplace_back([&] { failures += get(client, busy.url("/slow")).error ? 1 : 0; });
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(openFds(), start) << "connections are kept for reuse meanwhile";
  EXPECT_TRUE(test::eventually([&] {
    return busy.openConnections() <= static_cast<int>(Transport::kIdlePerHost);
  })) << "at most "
      << Transport::kIdlePerHost << " idle connections per host";

  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& s : servers) {
          if (s->openConnections() != 0) return false;
        }
        return openFds() <= start;
      },
      10s))
      << openFds() - start << " descriptors more than at the start";
}

}  // namespace
}  // namespace quenvar
