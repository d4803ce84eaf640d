/*
 * Runs engines on a temporary home and compares what they hold in memory with what reaches
 * downloads.json. Most tests place hand-made entries straight into `dls`; a `Done` object and a
 * `cancel` callback play the part of a worker, so no transfer is needed. Where `Run()` works on a
 * second thread, the list is changed under `e.mu` or through the engine's own calls, and `ctx` is
 * cancelled before the join, which waits for `Run()` to return. Time limits are wide, to tell a
 * prompt return from a timeout rather than to measure speed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/file.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using test::eventually;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::readText;
using test::writeText;

// Sets only the fields these tests share. A test that needs a running worker, segments or a file
// adds them itself.
std::shared_ptr<Download> entry(const std::string& id, const std::string& status) {
  auto d = std::make_shared<Download>();
  d->ID = id;
  d->Status = status;
  d->Kind = "http";
  return d;
}

class EngineTest : public ::testing::Test {
 protected:
  std::string listPath() const { return home.path() + "/downloads.json"; }

  test::TempHome home;
};

TEST_F(EngineTest, LimiterRatesFollowSettings) {
  // Has to be on disk before the engine is constructed, as the entries are expected in `dls`
  // straight afterwards.
  writeText(listPath(), R"({"items":[{"id":"a","limitKB":50},{"id":"b"}]})");
  Config cfg = defaultConfig();
  cfg.SpeedLimitKB = 100;
  Engine e(home.path(), cfg);
  ASSERT_EQ(e.dls.size(), 2u);
  // Settings are in KB and limiters in bytes, so 100 becomes 102400; an entry without limitKB gets
  // rate 0.
  EXPECT_EQ(e.global->rate(), 100 * 1024);
  EXPECT_EQ(e.dls[0]->lim->rate(), 50 * 1024);
  EXPECT_EQ(e.dls[1]->lim->rate(), 0);

  // A later change applies to the global limiter and to entries that had no limiter yet.
  std::lock_guard lock(e.mu);
  e.cfg.SpeedLimitKB = 0;
  e.dls[0]->LimitKB = 7;
  auto fresh = entry("c", "queued");
  fresh->LimitKB = 3;
  e.dls.push_back(fresh);
  // Relies on the caller holding `e.mu`, which was taken above before the settings and the list
  // were changed.
  e.applyConfigLocked();
  EXPECT_EQ(e.global->rate(), 0);
  EXPECT_EQ(e.dls[0]->lim->rate(), 7 * 1024);
  ASSERT_NE(fresh->lim, nullptr);
  EXPECT_EQ(fresh->lim->rate(), 3 * 1024);
}

TEST_F(EngineTest, HandEditedSpeedLimitDoesNotOverflow) {
  Config cfg = defaultConfig();
  // Multiplying this by 1024 does not fit in 64 bits and would typically wrap to -1024, which the
  // check for a positive rate catches.
  cfg.SpeedLimitKB = std::numeric_limits<int64_t>::max();
  Engine e(home.path(), cfg);
  EXPECT_GT(e.global->rate(), 0);

  std::lock_guard lock(e.mu);
  // The opposite end: a huge negative setting must not come out as a positive rate.
  e.cfg.SpeedLimitKB = std::numeric_limits<int64_t>::min();
  e.applyConfigLocked();
  EXPECT_LE(e.global->rate(), 0);
}

TEST_F(EngineTest, GetMatchesIdExactly) {
  Engine e(home.path(), defaultConfig());
  auto abc = entry("abc", "queued");
  auto abcd = entry("abcd", "queued");
  auto upper = entry("ABC", "queued");
  // "abcd" stands before "abc" so that a lookup by prefix would return the wrong entry first.
  e.dls = {abcd, abc, upper};
  EXPECT_EQ(e.get("abc"), abc);
  EXPECT_EQ(e.get("ABC"), upper);
  EXPECT_EQ(e.get("abcd"), abcd);
  // Covers a shorter and a longer id, a trailing space, an empty id and different case; each must
  // give null rather than a near match.
  for (const char* miss : {"ab", "abc ", "", "abcde", "Abc"}) {
    SCOPED_TRACE(miss);
    EXPECT_EQ(e.get(miss), nullptr);
  }
}

TEST(EventLog, KeepsNewestSixtyNumberedFromOne) {
  test::TempHome home;
  Engine e(home.path(), defaultConfig());
  e.emit("done", "first.zip", "id1");
  ASSERT_EQ(e.events.size(), 1u);
  EXPECT_EQ(e.events.front().ID, 1);
  EXPECT_EQ(e.events.front().Type, "done");
  EXPECT_EQ(e.events.front().Msg, "first.zip");
  EXPECT_EQ(e.events.front().Ref, "id1");
  // Brings the total to 61, one more than is kept: event 1 drops out and ids 2 to 61 remain, so
  // numbering goes on and does not restart.
  for (int i = 2; i <= 61; ++i) e.emit("info", "n" + std::to_string(i), "");
  ASSERT_EQ(e.events.size(), 60u);
  int64_t want = 2;
  for (const auto& ev : e.events) EXPECT_EQ(ev.ID, want++);
  EXPECT_EQ(e.events.back().Msg, "n61");
}

TEST_F(EngineTest, WaitStoppedIsBoundedAndReturnsWhenWorkerEnds) {
  Engine e(home.path(), defaultConfig());
  auto never = entry("n", "paused");
  auto t0 = Clock::now();
  // `done` was not set on this entry, and the wait must take that as already stopped.
  e.waitStopped(*never, 10s);  // never started: nothing to wait for
  EXPECT_LT(Clock::now() - t0, 1s);

  auto ends = entry("e", "downloading");
  ends->done = std::make_shared<Done>();
  // The thread holds its own shared pointer to the Done object, so closing it does not depend on
  // the entry.
  std::thread worker([done = ends->done] {
    std::this_thread::sleep_for(100ms);
    done->close();
  });
  t0 = Clock::now();
  e.waitStopped(*ends, 10s);
  EXPECT_TRUE(ends->done->closed());
  // Well under the 10 s bound, so it was the close that ended the wait and not the timeout.
  EXPECT_LT(Clock::now() - t0, 5s);
  worker.join();

  auto stuck = entry("s", "downloading");
  stuck->done = std::make_shared<Done>();
  t0 = Clock::now();
  e.waitStopped(*stuck, 200ms);
  auto took = Clock::now() - t0;
  // Nothing closes this Done, so the wait must last its full 200 ms; 10 ms are allowed for timer
  // inaccuracy.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
}

TEST_F(EngineTest, ShutdownPausesCancelsWaitsSavesAndStops) {
  Engine e(home.path(), defaultConfig());
  // Taken before the shutdown, as a worker would hold it, to check that cancellation reaches child
  // tokens.
  CancelToken workerToken = e.ctx.child();

  // A worker that ignores its cancellation and never ends.
  auto stuck = entry("stuck", "downloading");
  std::atomic<int> stuckCancels{0};
  stuck->done = std::make_shared<Done>();
  stuck->cancel = [&] { ++stuckCancels; };

  // A worker that ends as soon as it is cancelled.
  auto prompt = entry("prompt", "downloading");
  prompt->done = std::make_shared<Done>();
  // Closing Done from inside `cancel` means this worker has ended by the time Shutdown gets to
  // wait for it.
  prompt->cancel = [done = prompt->done] { done->close(); };

  auto queued = entry("queued", "queued");
  queued->Force = true;
  e.dls = {stuck, prompt, queued};

  auto t0 = Clock::now();
  e.Shutdown();
  auto took = Clock::now() - t0;
  // `stuck` never closes its Done, so Shutdown must sit out its waiting time; the upper limit
  // shows that it gives up on such a worker.
  EXPECT_GE(took, 2800ms);
  EXPECT_LT(took, 8s);

  EXPECT_EQ(stuckCancels.load(), 1);
  EXPECT_TRUE(prompt->done->closed());
  EXPECT_EQ(stuck->Status, "paused");
  EXPECT_EQ(prompt->Status, "paused");
  // Only running entries turn to paused. A waiting one keeps its status and its Force flag, in the
  // saved list as well.
  EXPECT_EQ(queued->Status, "queued");
  EXPECT_TRUE(e.ctx.cancelled());
  EXPECT_TRUE(workerToken.cancelled());

  auto doc = OrderedJson::parse(readText(listPath()));
  ASSERT_EQ(doc["items"].size(), 3u);
  EXPECT_EQ(doc["items"][0]["status"], "paused");
  EXPECT_EQ(doc["items"][1]["status"], "paused");
  EXPECT_EQ(doc["items"][2]["status"], "queued");
  EXPECT_EQ(doc["items"][2]["force"], true);
}

TEST_F(EngineTest, AFailedFlushInASaveKeepsTheEarlierPositions) {
  Engine e(home.path(), defaultConfig());
  auto d = entry("f", "downloading");
  d->FileName = "f.bin";
  d->Dir = home.path();
  // Start, end, position and finished flag, with inclusive ends. The first segment has 100 bytes;
  // the second is still at its start.
  d->Segments = {std::make_shared<Segment>(Segment{0, 999, 100, false}),
                 std::make_shared<Segment>(Segment{1000, 1999, 1000, false})};
  Error err;
  d->file = std::make_shared<File>(File::openReadWrite(d->partPath(), 0644, err));
  ASSERT_FALSE(err);
  {
    std::lock_guard lock(e.mu);
    e.dls.push_back(d);
  }
  // Reads the positions back from the saved file, since those in memory move on regardless of
  // whether a save could flush.
  auto positions = [&] {
    std::vector<int64_t> out;
    const auto doc = OrderedJson::parse(readText(listPath()));
    for (const auto& s : doc["items"][0]["segs"]) {
      out.push_back(s["p"].get<int64_t>());
    }
    return out;
  };
  // Sets the baseline: after a successful flush these positions are the ones known to be on disk.
  e.save();
  EXPECT_EQ(positions(), (std::vector<int64_t>{100, 1000}));

  d->Segments[0]->Pos = 600;
  // A split after the last good save: the new segment has nothing durable yet.
  d->Segments[1]->End = 1499;
  d->Segments.push_back(std::make_shared<Segment>(Segment{1500, 1999, 1700, false}));
  // Fails only the flush of the .part file, so the list itself can still be written and shows
  // which positions were chosen.
  File::syncFault = [](const std::string& path) {
    return endsWith(path, ".part") ? Error::failure("sync: Input/output error") : Error();
  };
  e.save();
  File::syncFault = nullptr;
  // Position 600 is not durable, so the saved 100 stays. The split-off segment has no earlier
  // saved position and falls back to its start, 1500, not 1700; a restart then fetches bytes again
  // instead of leaving a hole.
  EXPECT_EQ(positions(), (std::vector<int64_t>{100, 1000, 1500}));

  // With the fault gone the flush succeeds, and the positions held back before are written.
  e.save();
  EXPECT_EQ(positions(), (std::vector<int64_t>{600, 1000, 1700}));
  d->file.reset();
}

TEST_F(EngineTest, RunSavesAfterChangesAndWhileDownloadingAndStopsOnCancel) {
  Engine e(home.path(), defaultConfig());
  std::thread driver([&] { e.Run(); });

  e.markDirty();
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(listPath()); }, 4s));

  // Nothing marked dirty, but a running download keeps the list being written.
  std::filesystem::remove(listPath());
  {
    std::lock_guard lock(e.mu);
    e.dls.push_back(entry("r", "downloading"));
  }
  // The file was deleted above, so its return proves a new write and not a leftover from the first
  // save.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(listPath()); }, 4s));

  auto t0 = Clock::now();
  e.ctx.cancel();
  driver.join();
  // Cancelling has to wake the loop promptly; otherwise closing the program would hang on this
  // join.
  EXPECT_LT(Clock::now() - t0, 2s);
}

// An answered add (or remove) must survive a crash right after it: the list is written at once,
// not at the next save check.
TEST_F(EngineTest, AddsAndRemovalsAreSavedWithoutWaitingForATick) {
  Config cfg = defaultConfig();
  cfg.BaseDir = home.path() + "/dl";
  Engine e(home.path(), cfg);
  // Set before the driver thread starts. With an hour between ticks, no save seen within 3 s can
  // come from the regular check.
  e.tickEvery = std::chrono::hours(1);
  std::thread driver([&] { e.Run(); });
  auto listed = [&](const std::string& name) {
    return readText(listPath()).find(name) != std::string::npos;
  };
  auto link = [](const std::string& url) {
    AddItem item;
    item.URL = url;
    return item;
  };
  // The returned ids are what `remove` takes below.
  auto added = e.Add({link("http://127.0.0.1:9/first.bin")}, false, "", 0, 0);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(eventually([&] { return listed("first.bin"); }, 3s));
  // A second change within the gap between two prompt saves is written too.
  e.Add({link("http://127.0.0.1:9/second.bin")}, false, "", 0, 0);
  EXPECT_TRUE(eventually([&] { return listed("second.bin"); }, 3s));
  e.remove(added[0], false);
  // Waits for the name to vanish from the file, so the removal itself must trigger a save too.
  EXPECT_TRUE(eventually([&] { return !listed("first.bin"); }, 3s));
  e.ctx.cancel();
  driver.join();
}

}  // namespace
}  // namespace quenvar
