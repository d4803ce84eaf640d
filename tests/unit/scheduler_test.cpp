#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/schedule_time.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using test::eventually;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Calls of the power hooks and the after-action waits, in order. Shared with the tasks that
// make them, which may outlive a test's locals.
struct Calls {
  std::mutex mu;
  std::vector<std::string> list;

  void add(std::string call) {
    std::lock_guard lock(mu);
    list.push_back(std::move(call));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return list;
  }
};

// The transfer's stand-in: runs until its token is cancelled, or ends when finished by the
// test; a stubborn one ignores its cancellation until then.
struct Script {
  std::mutex mu;
  std::set<std::string> finished, stubborn;

  void finish(const std::string& id) {
    std::lock_guard lock(mu);
    finished.insert(id);
  }
  void setStubborn(const std::string& id, bool on) {
    std::lock_guard lock(mu);
    if (on) {
      stubborn.insert(id);
    } else {
      stubborn.erase(id);
    }
  }

  Error run(const CancelToken& token, Download& d) {
    std::string id;
    {
      std::lock_guard lock(d.mu);
      id = d.ID;
    }
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (finished.erase(id) > 0) return token.cancelled() ? token.err() : Error();
        if (token.cancelled() && !stubborn.contains(id)) return token.err();
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

Queue queue(const std::string& id, int64_t maxParallel, const std::string& action = "none") {
  Queue q;
  q.ID = id;
  q.Name = id;
  q.MaxParallel = maxParallel;
  q.Action = action;
  return q;
}

LocalTime at(int weekday, int hour, int minute, int second = 0) {
  LocalTime t;
  t.year = 2024;
  t.month = 5;
  t.day = 5 + weekday;  // 2024-05-05 is a Sunday
  t.weekday = weekday;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

// An engine in a temporary folder whose downloads run the script and whose power hooks and
// waits are recorded; everything is paused when it goes.
class Rig {
 public:
  explicit Rig(const std::function<void(Config&)>& edit = {}) : e(home.path(), config(edit)) {
    e.executor = [s = script](const CancelToken& token, Download& d) { return s->run(token, d); };
    e.sleeper = [c = calls](const CancelToken& token, std::chrono::milliseconds d) {
      c->add("wait " + std::to_string(d.count()));
      return !token.cancelled();
    };
    e.platformSleep = [c = calls] { c->add("sleep"); };
    e.platformShutdown = [c = calls] { c->add("shutdown"); };
    e.platformCancelShutdown = [c = calls] { c->add("cancel"); };
    e.quit = [c = calls] { c->add("quit"); };
  }
  ~Rig() { e.Shutdown(); }

  std::shared_ptr<Download> add(const std::string& id, const std::string& queueID,
                                const std::string& status = "queued", bool force = false) {
    auto d = std::make_shared<Download>();
    d->ID = id;
    d->URL = "http://127.0.0.1:9/" + id;
    d->FileName = id + ".bin";
    d->Dir = home.path();
    d->Kind = "http";
    d->QueueID = queueID;
    d->Status = status;
    d->Force = force;
    d->ensureLim();
    std::lock_guard lock(e.mu);
    e.dls.push_back(d);
    return d;
  }

  void tick(const LocalTime& local = at(3, 12, 0)) {
    now += 1s;
    e.tick(now, local);
  }

  void setRunning(const std::string& queueID, bool on) {
    std::lock_guard lock(e.mu);
    if (on) {
      e.running[queueID] = true;
    } else {
      e.stopQueueLocked(queueID);
    }
  }

  bool isStarted(const std::string& queueID) {
    std::lock_guard lock(e.mu);
    return e.running.contains(queueID) && e.running[queueID];
  }

  // One letter per entry in list order: d(ownloading), q(ueued), c(ompleted), p(aused), e(rror).
  std::string statuses() {
    std::vector<std::shared_ptr<Download>> copy;
    {
      std::lock_guard lock(e.mu);
      copy = e.dls;
    }
    std::string out;
    for (const auto& d : copy) {
      std::lock_guard lock(d->mu);
      out += d->Status.empty() ? '?' : d->Status[0];
    }
    return out;
  }

  int countEvents(const std::string& type, const std::string& msg) {
    std::lock_guard lock(e.mu);
    return static_cast<int>(std::ranges::count_if(
        e.events, [&](const Event& ev) { return ev.Type == type && ev.Msg == msg; }));
  }

  // Finishes d's transfer and waits until its worker has reported the completion.
  void complete(const std::shared_ptr<Download>& d) {
    script->finish(d->ID);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(e.mu);
      return std::ranges::any_of(
          e.events, [&](const Event& ev) { return ev.Type == "done" && ev.Ref == d->ID; });
    }));
  }

  std::string power() {
    std::lock_guard lock(e.mu);
    return e.power;
  }

  test::TempHome home;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  Engine e;
  Clock::time_point now = Clock::now();

 private:
  Config config(const std::function<void(Config&)>& edit) {
    Config cfg = test::directSettings(home.path());
    if (edit) edit(cfg);
    return cfg;
  }
};

TEST(ParseHM, ReadsHoursAndMinutes) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"8:05", 485}, {" 23:59 ", 1439}, {"00:00", 0},   {"7:30 pm", 450}, {"24:00", {}},
      {"12:60", {}}, {"noon", {}},      {"", {}},       {"12", {}},       {"12:", {}},
      {":30", {}},   {"-1:30", {}},     {"12 :30", {}}, {"9:-5", {}},     {"99999999999:00", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHM(c.text), c.want);
  }
}

TEST(Scheduler, StartPassFillsFreeSlotsInListOrder) {
  struct Case {
    const char* name;
    int64_t maxConcurrent;
    std::vector<Queue> queues;
    std::vector<std::string> started;
    std::vector<std::string> entries;  // queue ID of each queued entry; "!" marks a forced one
    const char* want;
  };
  const Case cases[] = {
      {"one queue takes three of four slots",
       4,
       {queue("a", 3)},
       {"a"},
       {"a", "a", "a", "a", "a"},
       "dddqq"},
      {"two queues share the slots",
       4,
       {queue("a", 3), queue("b", 3)},
       {"a", "b"},
       {"a", "a", "a", "a", "b", "b"},
       "dddqdq"},
      {"no per-queue limit", 3, {queue("a", 0)}, {"a"}, {"a", "a", "a", "a"}, "dddq"},
      {"a stopped queue starts nothing", 4, {queue("a", 0)}, {}, {"a", "a"}, "qq"},
      // Forced entries ignore stopped queues and full slots, and use up slots themselves.
      {"forced entries", 2, {queue("a", 0), queue("b", 0)}, {"a"}, {"!b", "a", "a", "!b"}, "ddqd"},
      {"an unknown queue means the first one",
       4,
       {queue("a", 0), queue("b", 0)},
       {"a"},
       {"x", "b"},
       "dq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([&](Config& cfg) {
      cfg.MaxConcurrent = c.maxConcurrent;
      cfg.Queues = c.queues;
    });
    int n = 0;
    for (const auto& entry : c.entries) {
      const bool force = entry.starts_with('!');
      rig.add("e" + std::to_string(n++), force ? entry.substr(1) : entry, "queued", force);
    }
    for (const auto& id : c.started) rig.setRunning(id, true);
    rig.tick();
    EXPECT_EQ(rig.statuses(), c.want);
    rig.tick();
    EXPECT_EQ(rig.statuses(), c.want);
  }
}

TEST(Scheduler, NextEntryStartsAfterOneCompletes) {
  Rig rig([](Config& cfg) {
    cfg.MaxConcurrent = 4;
    cfg.Queues = {{queue("a", 3)}};
  });
  std::vector<std::shared_ptr<Download>> d;
  for (int i = 0; i < 5; ++i) d.push_back(rig.add("e" + std::to_string(i), "a"));
  rig.setRunning("a", true);
  rig.tick();
  ASSERT_EQ(rig.statuses(), "dddqq");
  rig.complete(d[1]);
  EXPECT_EQ(rig.statuses(), "dcdqq");
  rig.tick();
  EXPECT_EQ(rig.statuses(), "dcddq");
  rig.complete(d[0]);
  rig.tick();
  EXPECT_EQ(rig.statuses(), "ccddd");
}

TEST(Scheduler, StartPassRunsAtOnceWithoutWaitingForATick) {
  Rig rig([](Config& cfg) { cfg.Queues = {{queue("a", 1)}}; });
  rig.e.tickEvery = std::chrono::hours(1);  // no tick happens in this test
  std::thread driver([&] { rig.e.Run(); });

  // An add with start.
  AddItem item;
  item.URL = "http://127.0.0.1:9/added.bin";
  auto added = rig.e.Add({item}, /*start=*/true, "a", 0, 0);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(eventually([&] { return rig.statuses() == "d"; }, 2s)) << rig.statuses();

  // A resume waits for the slot; the completion that frees it starts it.
  auto paused = rig.add("p", "a", "paused");
  rig.e.resume(*paused);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.statuses(), "dq");
  rig.script->finish(added[0]->ID);
  EXPECT_TRUE(eventually([&] { return rig.statuses() == "cd"; }, 2s)) << rig.statuses();

  rig.e.Shutdown();
  driver.join();
}

TEST(Scheduler, SpeedIsSmoothedOverTicks) {
  Rig rig;
  auto d = rig.add("s", "main", "downloading");
  auto seg = std::make_shared<Segment>();
  seg->End = 1'000'000;
  const auto t0 = Clock::now();
  {
    std::lock_guard lock(d->mu);
    d->Segments = {seg};
    d->lastTick = t0;
  }
  struct Step {
    std::chrono::milliseconds at;
    int64_t pos;
    double speed;
  };
  const Step steps[] = {
      {1000ms, 1000, 400},    // 0 * 0.6 + 1000 * 0.4
      {2000ms, 1000, 240},    // nothing new
      {3000ms, 500, 144},     // fewer bytes than before count as nothing
      {3000ms, 1500, 144},    // no time passed: no sample, but the new count is the base
      {3500ms, 2000, 486.4},  // 500 bytes in half a second
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    {
      std::lock_guard lock(d->mu);
      seg->Pos = s.pos;
    }
    rig.e.tick(t0 + s.at, at(3, 12, 0));
    std::lock_guard lock(d->mu);
    EXPECT_NEAR(d->speed, s.speed, 1e-6);
    EXPECT_EQ(d->lastBytes, s.pos);
  }
}

TEST(Scheduler, QueueStopsWhenDryAndActsOnlyAfterWork) {
  Rig rig([](Config& cfg) { cfg.Queues = {{queue("a", 0, "exit"), queue("b", 0, "exit")}}; });
  auto d = rig.add("a1", "a");
  rig.setRunning("a", true);
  rig.setRunning("b", true);

  // b has nothing to run: it stops without its action.
  rig.tick();
  EXPECT_EQ(rig.statuses(), "d");
  EXPECT_TRUE(rig.isStarted("a"));
  EXPECT_FALSE(rig.isStarted("b"));

  rig.complete(d);
  rig.tick();
  EXPECT_FALSE(rig.isStarted("a"));
  EXPECT_EQ(rig.countEvents("info", "exit"), 1);
  // The page gets its moment to show the event before the process quits.
  EXPECT_TRUE(eventually([&] { return rig.calls->get().size() == 2; }));
  EXPECT_EQ(rig.calls->get(), (std::vector<std::string>{"wait 1500", "quit"}));

  // The work was consumed: starting the queue again fires nothing.
  rig.setRunning("a", true);
  rig.tick();
  EXPECT_FALSE(rig.isStarted("a"));
  EXPECT_EQ(rig.countEvents("info", "exit"), 1);
}

TEST(Scheduler, AfterAllFiresOnceWhenNothingWaits) {
  Rig rig([](Config& cfg) {
    cfg.AfterAll = "shutdown";
    cfg.Queues = {{queue("a", 0), queue("b", 0)}};
  });
  auto running = rig.add("run", "a");
  rig.add("paused", "a", "paused");
  rig.add("failed", "a", "error");
  auto waiting = rig.add("wait", "b");  // b is never started
  rig.setRunning("a", true);
  rig.tick();
  ASSERT_EQ(rig.statuses(), "dpeq");

  rig.complete(running);
  rig.tick();
  // A queued entry holds the action back even in a stopped queue.
  EXPECT_EQ(rig.power(), "");
  EXPECT_EQ(rig.countEvents("power", "shutdown"), 0);

  rig.e.pause(*waiting);
  rig.tick();
  EXPECT_EQ(rig.power(), "shutdown");
  EXPECT_EQ(rig.countEvents("power", "shutdown"), 1);
  EXPECT_TRUE(eventually([&] { return rig.calls->get().size() == 1; }));
  EXPECT_EQ(rig.calls->get(), std::vector<std::string>{"shutdown"});
  // One-shot: reset in the live settings and in the file.
  {
    std::lock_guard lock(rig.e.mu);
    EXPECT_EQ(rig.e.cfg.AfterAll, "none");
  }
  EXPECT_EQ(loadConfig(rig.home.path()).AfterAll, "none");

  rig.tick();
  EXPECT_EQ(rig.countEvents("power", "shutdown"), 1);

  rig.e.cancelPower();
  EXPECT_EQ(rig.power(), "");
  EXPECT_EQ(rig.calls->get(), (std::vector<std::string>{"shutdown", "cancel"}));
}

TEST(Scheduler, PowerActions) {
  struct Case {
    const char* action;
    const char* eventType;  // null: no event
    std::vector<std::string> calls;
    const char* power;
  };
  const Case cases[] = {
      {"sleep", "power", {"wait 5000", "sleep"}, ""},
      {"shutdown", "power", {"shutdown"}, "shutdown"},
      {"exit", "info", {"wait 1500", "quit"}, ""},
      {"reboot", nullptr, {}, ""},
      {"none", nullptr, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Rig rig;
    rig.e.powerAction(c.action);
    {
      std::lock_guard lock(rig.e.mu);
      if (c.eventType) {
        ASSERT_EQ(rig.e.events.size(), 1u);
        EXPECT_EQ(rig.e.events.front().Type, c.eventType);
        EXPECT_EQ(rig.e.events.front().Msg, c.action);
      } else {
        EXPECT_TRUE(rig.e.events.empty());
      }
    }
    EXPECT_EQ(rig.power(), c.power);
    EXPECT_TRUE(eventually([&] { return rig.calls->get().size() == c.calls.size(); }));
    EXPECT_EQ(rig.calls->get(), c.calls);
  }
}

TEST(Scheduler, PowerActionDroppedWhenEngineStopsDuringWait) {
  Rig rig;
  rig.e.ctx.cancel();
  rig.e.powerAction("sleep");
  ASSERT_TRUE(eventually([&] { return !rig.calls->get().empty(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.calls->get(), std::vector<std::string>{"wait 5000"});
}

TEST(Scheduler, EmptyPowerHooksAreSkipped) {
  Rig rig;
  rig.e.platformSleep = nullptr;
  rig.e.platformShutdown = nullptr;
  rig.e.platformCancelShutdown = nullptr;
  rig.e.quit = nullptr;
  for (const char* action : {"sleep", "shutdown", "exit"}) rig.e.powerAction(action);
  rig.e.cancelPower();
  EXPECT_EQ(rig.power(), "");
  EXPECT_TRUE(rig.calls->get().empty());  // no task waits on a hook that is not there
}

TEST(Scheduler, SchedulesActOnlyAtTheirEdges) {
  struct Step {
    LocalTime time;
    char hand;  // 'S' start or 'X' stop by hand before the schedule is evaluated, else ' '
    bool started;
  };
  struct Case {
    const char* name;
    const char* startAt;
    const char* stopAt;
    OptList<int64_t> days;
    std::vector<Step> steps;
  };
  const int thu = 4, fri = 5, sat = 6, sun = 0, mon = 1;
  const Case cases[] = {
      {"window across midnight",
       "22:00",
       "06:00",
       {},
       {{at(thu, 21, 59), ' ', false},
        {at(thu, 22, 0), ' ', true},
        {at(fri, 0, 0), ' ', true},
        {at(fri, 5, 59, 59), ' ', true},
        {at(fri, 6, 0), ' ', false},
        {at(fri, 12, 0), ' ', false}}},
      {"a Friday window ends at Saturday's midnight",
       "22:00",
       "02:00",
       std::vector<int64_t>{fri},
       {{at(thu, 22, 0), ' ', false},
        {at(fri, 22, 0), ' ', true},
        {at(fri, 23, 59), ' ', true},
        {at(sat, 0, 0), ' ', false},
        {at(sat, 1, 0), ' ', false}}},
      {"hand starts and stops hold until the next edge",
       "09:00",
       "17:00",
       {},
       {{at(mon, 8, 0), 'S', true},
        {at(mon, 8, 30), ' ', true},
        {at(mon, 9, 0), ' ', true},
        {at(mon, 10, 0), 'X', false},
        {at(mon, 16, 59), ' ', false},
        {at(mon, 17, 0), ' ', false},
        {at(mon, 17, 30), 'S', true},
        {at(mon, 18, 0), ' ', true},
        {at(mon + 1, 9, 0), 'X', true}}},
      {"equal times give no window", "08:00", "08:00", {}, {{at(mon, 8, 0), ' ', false}}},
      {"an invalid start disables the schedule",
       "25:00",
       "06:00",
       {},
       {{at(mon, 0, 0), ' ', false}, {at(mon, 6, 0), 'S', true}, {at(mon, 7, 0), ' ', true}}},
      {"start only: once in its minute",
       "08:30",
       "",
       {},
       {{at(mon, 8, 29), ' ', false},
        {at(mon, 8, 30), ' ', true},
        {at(mon, 8, 30, 20), 'X', false},
        {at(mon, 8, 30, 59), ' ', false},
        {at(mon, 8, 31), ' ', false},
        {at(mon + 1, 8, 30), ' ', true}}},
      {"start only on listed days; an invalid stop means start only",
       "08:30",
       "12:60",
       std::vector<int64_t>{mon},
       {{at(sun, 8, 30), ' ', false}, {at(mon, 8, 30), ' ', true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig([&](Config& cfg) {
      Queue q = queue("s", 0);
      q.Schedule = true;
      q.StartAt = c.startAt;
      q.StopAt = c.stopAt;
      q.Days = c.days;
      cfg.Queues = {{queue("main", 0), q}};
    });
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.time.minuteStamp() + ":" + std::to_string(step.time.second));
      if (step.hand != ' ') rig.setRunning("s", step.hand == 'S');
      rig.e.evalSchedules(step.time);
      EXPECT_EQ(rig.isStarted("s"), step.started);
    }
  }
}

TEST(Scheduler, WindowEndReturnsDownloadsToQueued) {
  Rig rig([](Config& cfg) {
    Queue q = queue("night", 0);
    q.Schedule = true;
    q.StartAt = "22:00";
    q.StopAt = "06:00";
    cfg.Queues = {{q}};
  });
  auto slow = rig.add("slow", "night");
  auto quick = rig.add("quick", "night");
  rig.script->setStubborn("slow", true);  // its worker ends only when finished by the test

  rig.tick(at(5, 21, 59));
  EXPECT_EQ(rig.statuses(), "qq");
  rig.tick(at(5, 22, 0));
  EXPECT_EQ(rig.statuses(), "dd");
  rig.tick(at(6, 5, 59));
  EXPECT_EQ(rig.statuses(), "dd");
  rig.tick(at(6, 6, 0));
  EXPECT_EQ(rig.statuses(), "qq");
  EXPECT_FALSE(rig.isStarted("night"));
  rig.e.waitStopped(*quick, 5s);

  // Started by hand outside the window; a worker that has not ended yet is not doubled.
  rig.setRunning("night", true);
  rig.tick(at(6, 7, 0));
  EXPECT_EQ(rig.statuses(), "qd");
  rig.script->setStubborn("slow", false);
  rig.script->finish("slow");
  rig.e.waitStopped(*slow, 5s);
  rig.tick(at(6, 7, 1));
  EXPECT_EQ(rig.statuses(), "dd");
}

TEST(Scheduler, AResumeBeforeThePausedWorkerEndsStartsItOnceItEnds) {
  Rig rig([](Config& cfg) { cfg.Queues = {{queue("a", 0)}}; });
  auto d = rig.add("slow", "a");
  rig.script->setStubborn("slow", true);
  rig.setRunning("a", true);
  rig.tick();
  ASSERT_EQ(rig.statuses(), "d");

  rig.e.pause(*d);
  rig.e.resume(*d);
  // The old worker still runs: the entry waits, and its queue must not count as dry.
  rig.tick();
  EXPECT_EQ(rig.statuses(), "q");
  EXPECT_TRUE(rig.isStarted("a"));
  rig.script->setStubborn("slow", false);
  rig.script->finish("slow");
  rig.e.waitStopped(*d, 5s);
  rig.tick();
  EXPECT_EQ(rig.statuses(), "d");
}

// Adds with start and resumes land at any moment of the driver's tick, also between its look at
// the list and its decision that a queue has nothing left to run. A started entry must never
// wait in a queue marked stopped, and every one ends.
TEST(Scheduler, AddsAndResumesRacingTheTickAllRun) {
  constexpr int kPerQueue = 1000;
  constexpr int kResumed = 200;
  Rig rig([](Config& cfg) {
    cfg.Queues = {{queue("a", 0), queue("b", 0)}};
    cfg.MaxConcurrent = 20;
  });
  rig.e.executor = [](const CancelToken&, Download&) { return Error(); };
  rig.e.tickEvery = 2ms;
  std::vector<std::shared_ptr<Download>> paused;
  for (int i = 0; i < kResumed; ++i) {
    paused.push_back(rig.add("p" + std::to_string(i), i % 2 ? "a" : "b", "paused"));
  }
  std::thread driver([&] { rig.e.Run(); });

  // A queued entry whose queue is stopped waits for good; nothing in this test stops a queue.
  std::atomic<bool> adding{true};
  std::atomic<int> stranded{0};
  std::thread watcher([&] {
    while (adding.load()) {
      {
        std::lock_guard lock(rig.e.mu);
        for (const auto& d : rig.e.dls) {
          std::lock_guard dlock(d->mu);
          auto it = rig.e.running.find(d->QueueID);
          if (d->Status == "queued" && (it == rig.e.running.end() || !it->second)) ++stranded;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<size_t> nextResume{0};
  auto adder = [&](const std::string& queueID, unsigned seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < kPerQueue; ++i) {
      AddItem item;
      item.URL = "http://127.0.0.1:9/" + queueID + std::to_string(i) + ".bin";
      rig.e.Add({item}, /*start=*/true, queueID, 0, 0);
      if (i % 2 == 0) {
        if (const size_t k = nextResume.fetch_add(1); k < paused.size()) rig.e.resume(*paused[k]);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
  };
  std::thread a(adder, "a", 1), b(adder, "b", 2);
  a.join();
  b.join();
  EXPECT_TRUE(eventually(
      [&] {
        std::string s = rig.statuses();
        return std::ranges::count(s, 'c') == static_cast<std::ptrdiff_t>(s.size());
      },
      10s))
      << rig.statuses();
  adding.store(false);
  watcher.join();
  EXPECT_EQ(stranded.load(), 0) << "times a queued entry sat in a stopped queue";
  rig.e.ctx.cancel();
  driver.join();
}

// The pause of a running entry at shutdown frees its slot; the entry waiting for that slot must
// not start in the moments before the engine stops.
TEST(Scheduler, NothingStartsOnceTheEngineIsStopping) {
  Rig rig([](Config& cfg) { cfg.Queues = {{queue("a", 1)}}; });
  std::atomic<int> starts{0};
  rig.e.executor = [&starts, s = rig.script](const CancelToken& token, Download& d) {
    starts.fetch_add(1);
    return s->run(token, d);
  };
  rig.add("first", "a");
  rig.add("second", "a");
  rig.setRunning("a", true);
  rig.tick();
  ASSERT_EQ(rig.statuses(), "dq");
  rig.e.tickEvery = 1ms;
  std::thread driver([&] { rig.e.Run(); });
  rig.e.Shutdown();
  driver.join();
  EXPECT_EQ(rig.statuses(), "pq");
  EXPECT_EQ(starts.load(), 1);
}

TEST(Scheduler, SystemProxyIsRecheckedEveryEighthTick) {
  Rig rig([](Config& cfg) { cfg.ProxyMode = "system"; });
  std::shared_ptr<const HttpClient> before;
  auto stale = [&] {
    std::lock_guard lock(rig.e.mu);
    rig.e.proxyKey = "stale";
    before = rig.e.client;
  };
  auto key = [&] {
    std::lock_guard lock(rig.e.mu);
    return rig.e.proxyKey;
  };
  stale();
  for (int i = 1; i < 8; ++i) rig.tick();
  EXPECT_EQ(key(), "stale");
  rig.tick();
  EXPECT_NE(key(), "stale");
  std::shared_ptr<const HttpClient> rebuilt;
  {
    std::lock_guard lock(rig.e.mu);
    EXPECT_NE(rig.e.client, before);
    rebuilt = rig.e.client;
  }

  // An unchanged setting keeps the client.
  for (int i = 0; i < 8; ++i) rig.tick();
  {
    std::lock_guard lock(rig.e.mu);
    EXPECT_EQ(rig.e.client, rebuilt);
  }

  // Other modes never look.
  {
    std::lock_guard lock(rig.e.mu);
    rig.e.cfg.ProxyMode = "none";
  }
  stale();
  for (int i = 0; i < 8; ++i) rig.tick();
  EXPECT_EQ(key(), "stale");
}

TEST(Scheduler, RunSavesEveryTwoSecondsWhileDownloadingOnly) {
  Rig rig;
  const std::string list = rig.home.path() + "/downloads.json";
  std::thread driver([&] { rig.e.Run(); });

  // Nothing changes: no save at the second tick.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(list));

  rig.add("d", "main");
  rig.setRunning("main", true);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(list); }, 3s));
  EXPECT_EQ(rig.statuses(), "d");
  // Nothing marked changed since, but the download keeps the list being written.
  std::filesystem::remove(list);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(list); }, 2500ms));

  rig.e.Shutdown();
  driver.join();
}

}  // namespace
}  // namespace quenvar
