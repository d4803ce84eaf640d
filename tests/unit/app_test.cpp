#include <gtest/gtest.h>

#include "app/args.hpp"
#include "app/idle_watcher.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

TEST(Args, SwitchesAndLinksAreWholeCaseSensitiveArguments) {
  Args a = parseArgs({"--no-ui", "https://h/a.zip", "HTTP://h/b.zip", "ftp://h/c", "--background",
                      "--no-ui=1", "http://h/d", "x"});
  EXPECT_TRUE(a.noUI);
  EXPECT_TRUE(a.background);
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

}  // namespace
}  // namespace quenvar
