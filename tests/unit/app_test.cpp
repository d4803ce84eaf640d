#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "api/server.hpp"
#include "app/args.hpp"
#include "app/idle_watcher.hpp"
#include "app/instance.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "support/other_user.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

TEST(Args, SwitchesAndLinksAreWholeCaseSensitiveArguments) {
  Args a = parseArgs({"--no-ui", "https://h/a.zip", "HTTP://h/b.zip", "ftp://h/c", "--background",
                      "--no-ui=1", "http://h/d", "x", "--QUIT"});
  EXPECT_TRUE(a.noUI);
  EXPECT_TRUE(a.background);
  EXPECT_FALSE(a.quit);
  EXPECT_TRUE(parseArgs({"--quit"}).quit);
  EXPECT_EQ(a.links, (std::vector<std::string>{"https://h/a.zip", "http://h/d"}));
  EXPECT_FALSE(parseArgs({"--BACKGROUND"}).background);
}

TEST(IdleWatcher, PageIdleAfterGoodbyeOrHalfAnHour) {
  struct Case {
    int64_t now, lastUI, byeAt;
    bool idle;
  };
  const Case cases[] = {
      {1000, 900, 0, false},      // polling page
      {1011, 900, 1000, true},    // said goodbye 11 s ago
      {1010, 900, 1000, false},   // only 10 s: not yet
      {1011, 1005, 1000, false},  // came back after the goodbye
      {2701, 900, 0, true},       // silent for more than 1800 s
      {2700, 900, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pageIdle(c.now, c.lastUI, c.byeAt), c.idle)
        << c.now << " " << c.lastUI << " " << c.byeAt;
  }
}

class IdleCheck : public ::testing::Test {
 protected:
  IdleCheck() : engine(home.path(), defaultConfig()) {
    engine.lastUI = 1000;
    engine.byeAt = 1001;
  }

  void addEntry(const std::string& status, bool force) {
    auto d = std::make_shared<Download>();
    d->Status = status;
    d->Force = force;
    engine.dls.push_back(d);
  }

  bool check(bool background = false) { return idleCheck(engine, background, opened, kLater); }

  static constexpr int64_t kLater = 1020;  // 19 s after the goodbye
  test::TempHome home;
  Engine engine;
  std::atomic<int> opened{1};
};

TEST_F(IdleCheck, QuitsOnlyAnUnattendedIdleProcess) {
  EXPECT_TRUE(check());
  EXPECT_FALSE(check(/*background=*/true));
  opened = 0;
  EXPECT_FALSE(check()) << "a window that never opened cannot have been closed";
  opened = 1;
  engine.cfg.KeepBackground = true;
  EXPECT_FALSE(check());
  engine.cfg.KeepBackground = false;
  (*engine.cfg.Queues)[0].Schedule = true;
  EXPECT_FALSE(check());
  (*engine.cfg.Queues)[0].Schedule = false;
  addEntry("paused", true);
  addEntry("queued", false);
  EXPECT_TRUE(check()) << "paused and unforced queued entries do not keep the process";
}

TEST_F(IdleCheck, RunningOrForcedWorkKeepsTheProcess) {
  for (auto [status, force] : {std::pair{"downloading", false}, std::pair{"queued", true}}) {
    engine.dls.clear();
    addEntry(status, force);
    EXPECT_FALSE(check()) << status;
  }
  // A queued entry of a started queue is about to start (added with start a moment ago, or
  // waiting for its stopped worker to end).
  engine.dls.clear();
  addEntry("queued", false);
  const std::string queueID = (*engine.cfg.Queues)[0].ID;
  engine.dls.back()->QueueID = queueID;
  EXPECT_TRUE(check());
  engine.running[queueID] = true;
  EXPECT_FALSE(check());
}

TEST(Instance, AnotherUsersListenerIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  test::OtherUserListener other;
  ASSERT_NE(other.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(other.port());
  const std::vector<std::string> links{"http://alice:pa55@h.test/a.zip"};

  AddressHolder holder;
  EXPECT_FALSE(replaceStale("tok3n", holder, base));
  EXPECT_TRUE(holder.foreign);
  EXPECT_EQ(holder.why, "") << "the user was told";
  EXPECT_FALSE(handOver("tok3n", links, /*background=*/false, holder, base));

  // A launch that goes straight to the hand-over checks too.
  AddressHolder direct;
  EXPECT_FALSE(handOver("tok3n", links, /*background=*/false, direct, base));
  EXPECT_TRUE(direct.foreign);
  EXPECT_EQ(other.received(), "");
}

TEST(Instance, ThisUsersInstanceIsAskedAlsoBeforeItAccepts) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // Accepted only well after the client has connected and looked up who listens.
  std::string request;
  std::thread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fd = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    ssize_t n;
    while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) {
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string body = "{\"build\":\"" + std::string(kBuild) + "\"}";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
    EXPECT_EQ(::write(fd, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    ::close(fd);
  });
  AddressHolder holder;
  EXPECT_FALSE(replaceStale("tok3n", holder, base)) << "the same build is not replaced";
  server.join();
  ::close(listener);
  EXPECT_FALSE(holder.foreign) << holder.why;
  EXPECT_EQ(request.rfind("GET /api/state?ev=2000000000 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("X-Token: tok3n\r\n"), std::string::npos) << request;
}

}  // namespace
}  // namespace quenvar
