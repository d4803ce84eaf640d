// What a client of the local API can hold before it is allowed in (memory, sockets, time), and
// who may connect at all.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server_fixture.hpp"
#include "support/process.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ApiReply;
using test::ApiServerTest;
using test::eventually;
using test::HeaderList;

std::string head(const std::string& method, const std::string& target, const HeaderList& headers) {
  std::string s = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) s += k + ": " + v + "\r\n";
  return s + "\r\n";
}

bool sendText(int fd, const std::string& data) {
  return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// This process's resident memory in KiB.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

uint16_t localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// True once the server has ended the connection, within `limit`.
bool closedByServer(int fd, std::chrono::milliseconds limit = 5s) {
  return test::drainUntilClosed(fd, limit).closed;
}

TEST_F(ApiServerTest, RefusalsComeFromTheHeaderAloneAndEndTheConnection) {
  using Field = std::pair<std::string, std::string>;
  const Field host = {"Host", "127.0.0.1:6874"}, token = {"X-Token", client.token};
  const Field wrong = {"X-Token", "x"};
  const Field large = {"Content-Length", std::to_string(kMaxBody)};
  const Field chunked = {"Transfer-Encoding", "chunked"}, expect = {"Expect", "100-continue"};
  const Field web = {"Origin", "https://evil.example"}, ext = {"Origin", "chrome-extension://a"};
  struct Case {
    const char* name;
    std::string method, path;
    HeaderList headers;
    int status;
    const char* body;  // none: not compared
  };
  const std::vector<Case> cases = {
      {"no token", "POST", "/api/add", {host, large}, 401, "unauthorized\n"},
      {"no token, expecting 100", "POST", "/api/add", {host, large, expect}, 401, "unauthorized\n"},
      {"chunked, bad token", "POST", "/api/add", {host, chunked, wrong}, 401, "unauthorized\n"},
      {"bad host", "POST", "/api/add", {{"Host", "evil:6874"}, token, large}, 403, "bad host\n"},
      {"web origin", "POST", "/api/add", {host, web, token, large}, 403, "bad origin\n"},
      {"extension route, web origin", "POST", "/ext/add", {host, web, large}, 403, "forbidden\n"},
      {"extension preflight", "OPTIONS", "/ext/batch", {host, ext, large}, 204, ""},
      {"unknown path", "POST", "/upload", {host, token, large}, 404, "404 page not found\n"},
      {"the page", "POST", "/", {host, large}, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = test::connectLoopback(client.port);
    ASSERT_GE(fd, 0);
    // The header only: the answer must not wait for a body that never comes.
    ASSERT_TRUE(sendText(fd, head(c.method, c.path, c.headers)));
    const auto t0 = Clock::now();
    test::Drained got = test::drainUntilClosed(fd, 5s);
    ::close(fd);
    EXPECT_TRUE(got.closed) << "the connection stayed open";
    EXPECT_LT(Clock::now() - t0, 4s);
    ApiReply r = test::parseReply(got.data);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 204) {
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "chrome-extension://a");
    }
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    }
  }
  EXPECT_TRUE(order().empty());
}

TEST_F(ApiServerTest, UnauthorisedBodiesHoldNoMemory) {
  constexpr int kClients = 40;
  const long before = residentKiB();
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = test::connectLoopback(client.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(
        fd, head("POST", "/api/add",
                 {{"Host", "127.0.0.1:6874"}, {"Content-Length", std::to_string(kMaxBody)}})));
    fds.push_back(fd);
  }
  // Every one hears its refusal without sending a byte of its body...
  const auto deadline = Clock::now() + 5s;
  for (int fd : fds) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    EXPECT_EQ(test::readReply(fd, std::max(left, 1ms)).status, 401);
  }
  // ...and pushing all but the last byte of it anyway leaves nothing behind in the server.
  const std::string chunk(64 * 1024, 'x');
  std::vector<size_t> sent(fds.size(), 0);
  std::vector<bool> done(fds.size(), false);
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto pushUntil = Clock::now() + 10s;
  for (size_t active = fds.size(); active > 0 && Clock::now() < pushUntil;) {
    active = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      const size_t want = std::min(chunk.size(), kMaxBody - 1 - sent[i]);
      ssize_t n = ::send(fds[i], chunk.data(), want, MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN) || sent[i] == kMaxBody - 1) done[i] = true;
      if (!done[i]) ++active;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(300ms);
  const long grownMiB = (residentKiB() - before) / 1024;
  EXPECT_LT(grownMiB, 64) << "announced " << kClients * (kMaxBody >> 20) << " MiB";
  for (int fd : fds) ::close(fd);
}

TEST_F(ApiServerTest, ABodyThatStallsOrTricklesIsDroppedAtItsDeadline) {
  startServer(HttpServerLimits{.bodyTime = 300ms});
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "stall");
    int fd = test::connectLoopback(client.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(
        fd,
        head("POST", "/api/add",
             {{"Host", "127.0.0.1:6874"}, {"X-Token", client.token}, {"Content-Length", "1000"}}) +
            "{\"items\":"));
    const auto t0 = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - t0 < 5s) {
      closed = closedByServer(fd, 50ms);
      if (trickle && !closed) sendText(fd, " ");
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - t0, 4s);
    ::close(fd);
  }
  // A body that arrives in time is served as usual.
  EXPECT_EQ(client.post("/api/add", Json{{"items", Json::array()}}).status, 200);
  EXPECT_TRUE(order().empty());
}

TEST_F(ApiServerTest, HeldConnectionsAreCappedOldestIdleFirst) {
  startServer(HttpServerLimits{.maxConnections = 4});
  const HeaderList ping = {{"Host", "127.0.0.1:6874"}};
  auto connectAndPing = [&] {
    int fd = test::connectLoopback(client.port);
    EXPECT_EQ(test::requestOn(fd, "GET", "/ext/ping", ping).status, 200);
    return fd;
  };
  std::vector<int> kept;
  for (int i = 0; i < 4; ++i) kept.push_back(connectAndPing());
  EXPECT_TRUE(eventually([&] { return http->connections() == 4; }));

  // A fifth client is served; the connection idle the longest makes room.
  kept.push_back(connectAndPing());
  EXPECT_TRUE(closedByServer(kept[0]));
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(test::requestOn(kept[i], "GET", "/ext/ping", ping).status, 200);
  }
  EXPECT_EQ(http->connections(), 4u);

  // Connections that never said anything give way too, after every idle one.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(test::connectLoopback(client.port));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(closedByServer(kept[i])) << i;
  int late = connectAndPing();
  EXPECT_TRUE(closedByServer(silent[0]));
  EXPECT_TRUE(eventually([&] { return http->connections() <= 4; })) << http->connections();
  for (int fd : kept) ::close(fd);
  for (int fd : silent) ::close(fd);
  ::close(late);
}

TEST_F(ApiServerTest, IdleConnectionsCloseAfterTheIdleTime) {
  startServer(HttpServerLimits{.idleTime = 300ms});
  int fd = test::connectLoopback(client.port);
  ASSERT_EQ(test::requestOn(fd, "GET", "/ext/ping", {{"Host", "127.0.0.1:6874"}}).status, 200);
  const auto t0 = Clock::now();
  EXPECT_TRUE(closedByServer(fd));
  EXPECT_GE(Clock::now() - t0, 200ms);
  EXPECT_TRUE(eventually([&] { return http->connections() == 0; }));
  ::close(fd);
}

TEST_F(ApiServerTest, StalledHeadersAreDroppedAndIdleConnectionsBlockNothing) {
  startServer(HttpServerLimits{.headerTime = 300ms, .maxConnections = 256});
  int stalled = test::connectLoopback(client.port);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(sendText(stalled, "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:6874\r\n"));
  const auto t0 = Clock::now();
  EXPECT_TRUE(test::drainUntilClosed(stalled, 5s).closed);
  EXPECT_LT(Clock::now() - t0, 5s);
  ::close(stalled);

  // Keep-alive connections that went quiet after a request, and some that never spoke: more
  // than the server holds, so the oldest quiet ones make room.
  std::vector<int> answered, silent;
  for (int i = 0; i < 300; ++i) {
    int fd = test::connectLoopback(client.port);
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      ASSERT_EQ(test::requestOn(fd, "GET", "/ext/ping", {{"Host", "127.0.0.1:6874"}}).status, 200);
      answered.push_back(fd);
    } else {
      silent.push_back(fd);
    }
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.get("/api/state").status, 200);
  // The silent ones are dropped at the header time; of the answered ones the server keeps the
  // newest, at most up to its cap, and closed only the oldest.
  for (int fd : silent) EXPECT_TRUE(closedByServer(fd));
  std::vector<bool> open;
  for (int fd : answered) open.push_back(!closedByServer(fd, 10ms));
  size_t firstOpen = 0;
  while (firstOpen < open.size() && !open[firstOpen]) ++firstOpen;
  for (size_t i = firstOpen; i < open.size(); ++i) EXPECT_TRUE(open[i]) << i;
  const size_t kept = open.size() - firstOpen;
  EXPECT_GE(kept, 256u - 150u - 5u);
  EXPECT_TRUE(eventually([&] { return http->connections() == kept; })) << http->connections();
  for (int fd : answered) ::close(fd);
  for (int fd : silent) ::close(fd);
}

// Runs curl against the server, as this user or as another, and returns what it received.
std::string curlAs(bool otherUser, uint16_t port, const std::string& target,
                   const HeaderList& headers, const std::string& dir) {
  std::string command;
  if (otherUser) command = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  command += "curl -s -i --max-time 10 'http://127.0.0.1:" + std::to_string(port) + target + "'";
  for (const auto& [k, v] : headers) command += " -H '" + k + ": " + v + "'";
  // The shell writes the output as this user, so the other user needs no access to `dir`.
  const std::string out = dir + "/curl.out";
  test::ChildProcess curl({"/bin/sh", "-c", command + " > " + out});
  curl.waitExit(20s);
  return test::readText(out);
}

TEST_F(ApiServerTest, OnlyProcessesOfThisUserMayConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const HeaderList host = {{"Host", "127.0.0.1:6874"}};
  const HeaderList withToken = {{"Host", "127.0.0.1:6874"}, {"X-Token", client.token}};
  struct Case {
    std::string target;
    HeaderList headers;
  };
  for (const Case& c :
       std::vector<Case>{{"/", host}, {"/api/state", withToken}, {"/ext/ping", host}}) {
    SCOPED_TRACE(c.target);
    ApiReply other = test::parseReply(curlAs(true, client.port, c.target, c.headers, home.path()));
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, "forbidden\n");
    EXPECT_EQ(other.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(other.header("X-Content-Type-Options"), "nosniff");
    ApiReply own = test::parseReply(curlAs(false, client.port, c.target, c.headers, home.path()));
    EXPECT_EQ(own.status, 200);
  }
}

TEST_F(ApiServerTest, ConnectionsWhoseUserCannotBeToldAreRefused) {
  std::mutex mu;
  IpEndpoint seenLocal, seenRemote;
  PeerOwner answer = PeerOwner::unknown;
  startServer({}, [&](const IpEndpoint& local, const IpEndpoint& remote, std::string& error) {
    std::lock_guard lock(mu);
    seenLocal = local;
    seenRemote = remote;
    error = "test";
    return answer;
  });
  for (PeerOwner owner : {PeerOwner::unknown, PeerOwner::otherUser, PeerOwner::sameUser}) {
    {
      std::lock_guard lock(mu);
      answer = owner;
    }
    int fd = test::connectLoopback(client.port);
    ASSERT_GE(fd, 0);
    const uint16_t port = localPort(fd);
    ApiReply r = test::requestOn(fd, "GET", "/", {{"Host", "127.0.0.1:6874"}});
    ::close(fd);
    EXPECT_EQ(r.status, owner == PeerOwner::sameUser ? 200 : 403);
    if (owner != PeerOwner::sameUser) {
      EXPECT_EQ(r.body, "forbidden\n");
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(seenLocal.port, client.port);
    EXPECT_EQ(seenRemote.port, port);
    EXPECT_FALSE(seenRemote.v6);
    EXPECT_EQ(seenRemote.address[0], 127);
  }
}

TEST_F(ApiServerTest, TheListenerAndItsConnectionsAreKeptFromChildPrograms) {
  const int fd = test::connectLoopback(client.port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(eventually([&] { return http->connections() == 1; }));
  // Every socket of this process on the server's port: the listener and the accepted one.
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int held = std::stoi(entry.path().filename().string());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != client.port) {
      continue;
    }
    ++found;
    EXPECT_NE(::fcntl(held, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << held;
  }
  ::close(fd);
  EXPECT_EQ(found, 2);
}

}  // namespace
}  // namespace quenvar
