/*
 * Drives the engine through the life of a download (start, pause, resume, removal, restart,
 * shutdown and the next start) and checks the status, files, events and saved list that result. A
 * function assigned to `executor` stands in for the transfer, so a test decides when the worker
 * ends and how it reacts to cancellation. It has to be set before the entry is started. The
 * helpers take the engine's `mu` for its lists and maps, and the entry's `mu` for fields a worker
 * may change. Final states are mostly read after the worker has stopped, since until then it can
 * still write them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/done.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "engine/view.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using test::eventually;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::readText;
using test::writeText;
namespace fs = std::filesystem;

Config settingsFor(const test::TempHome& home) {
  return test::directSettings(home.path() + "/dl");
}

// Adds an entry of the queue "q2" in the download folder of `home`.
std::shared_ptr<Download> addEntry(Engine& e, const test::TempHome& home, const std::string& id,
                                   const std::string& status, const std::string& name = "a.zip") {
  auto d = std::make_shared<Download>();
  d->ID = id;
  d->URL = "http://127.0.0.1:9/" + name;
  d->FileName = name;
  d->Dir = home.path() + "/dl";
  d->QueueID = "q2";
  d->Kind = "http";
  d->Status = status;
  fs::create_directories(d->Dir);
  // The entry is filled in before this lock because no other thread can see it until it is in
  // `dls`.
  std::lock_guard lock(e.mu);
  e.dls.push_back(d);
  return d;
}

// The scheduler's way of starting: with the engine lock held.
void start(Engine& e, const std::shared_ptr<Download>& d) {
  std::lock_guard lock(e.mu);
  e.startDownload(d);
}

std::string statusOf(const Download& d) {
  std::lock_guard lock(d.mu);
  return d.Status;
}

// Returns a copy made under the lock, so the caller can inspect it while the engine goes on adding
// events.
std::vector<Event> eventsOf(Engine& e) {
  std::lock_guard lock(e.mu);
  return {e.events.begin(), e.events.end()};
}

bool queueStarted(Engine& e, const std::string& queueID) {
  std::lock_guard lock(e.mu);
  // Looks the queue up with find because operator[] would add a missing queue to the map just by
  // asking.
  auto it = e.running.find(queueID);
  return it != e.running.end() && it->second;
}

std::vector<std::string> listIDs(Engine& e) {
  std::lock_guard lock(e.mu);
  std::vector<std::string> ids;
  for (const auto& d : e.dls) ids.push_back(d->ID);
  return ids;
}

// A transfer the test steers: it reports that it runs, waits until released (bounded, so a
// failing test cannot hang) and then returns what `result` makes of its token.
struct Gate {
  // Closed by the worker once it runs; the test waits for it before interfering.
  Done entered;
  // Closed by the test to let the worker return its result.
  Done release;
};

using Result = Error (*)(const CancelToken&);

Error succeeds(const CancelToken&) {
  return Error();
}

Error incomplete(const CancelToken&) {
  return Error::failure("download incomplete");
}

// A failure whose text quotes a server's bytes.
Error quotesServer(const CancelToken&) {
  // The text holds a raw carriage return and escape byte. The status table expects both spelled
  // out as \x0d and \x1b, in the entry's error and in the event message.
  return Error::fatal("this stream uses DRM/unsupported encryption (X\r\x1b[2J)");
}

Error tokenError(const CancelToken& token) {
  return token.err();
}

Error throws(const CancelToken&) {
  throw std::runtime_error("disk full");
}

// The returned function holds the gate by shared pointer, so the gate lives as long as the
// executor or a copy of it does.
std::function<Error(const CancelToken&, Download&)> gated(std::shared_ptr<Gate> gate,
                                                          Result result) {
  return [gate, result](const CancelToken& token, Download& d) {
    {
      // Nonzero values let the test see that the end of the run clears them. The lock is dropped
      // before the wait below, as the test has to take it to change the entry meanwhile.
      std::lock_guard lock(d.mu);
      d.speed = 1000;
      d.activeConns.store(3);
    }
    gate->entered.close();
    gate->release.waitFor(10s);
    return result(token);
  };
}

// Waits until the token is cancelled, as a transfer does inside a read or a back-off wait.
Error untilCancelled(const CancelToken& token, Download&) {
  token.sleepFor(30s);
  return token.err();
}

// The files an entry can leave behind: part file, final file and stream work folder.
struct Files {
  std::string part, final, work;

  // Works out the paths and creates the files at once. The paths are kept as strings, so they
  // still name the original files after the entry has been removed or reset.
  explicit Files(const Download& d)
      : part(d.partPath()), final(d.finalPath()), work(d.Dir + "/" + d.ID + ".hls") {
    writeText(part, "partial");
    writeText(final, "finished");
    fs::create_directories(work);
    writeText(work + "/00001.ts", "segment");
  }
};

TEST(LifecycleWorker, FinalStatusFollowsResultAndCanceller) {
  struct Case {
    const char* name;
    void (*interfere)(Engine&, Download&);  // while the transfer runs
    Result result;
    const char* status;
    const char* error;
    const char* eventType;  // empty: no event
    const char* eventMsg;
  };
  auto nothing = [](Engine&, Download&) {};
  auto pause = [](Engine& e, Download& d) { e.pause(d); };
  // What a queue stop does: back to "queued", worker cancelled.
  auto requeue = [](Engine&, Download& d) {
    std::lock_guard lock(d.mu);
    d.Status = "queued";
    d.cancel();
  };
  // Cancels the engine's token without touching the entry, so the "paused" status expected for
  // this case has to be set by the engine itself.
  auto stopEngine = [](Engine& e, Download&) { e.ctx.cancel(); };
  // Success wins over a pause: a transfer that still finishes becomes "completed" and reports it.
  // A failure after a pause is dropped: the entry stays "paused" with no error and no event. A
  // worker that finds its entry back at "queued" leaves that status alone.
  const Case cases[] = {
      {"finishes", nothing, succeeds, "completed", "", "done", "a.zip"},
      {"fails", nothing, incomplete, "error", "download incomplete", "error",
       "a.zip: download incomplete"},
      {"throws", nothing, throws, "error", "disk full", "error", "a.zip: disk full"},
      {"fails quoting a server", nothing, quotesServer, "error",
       "this stream uses DRM/unsupported encryption (X\\x0d\\x1b[2J)", "error",
       "a.zip: this stream uses DRM/unsupported encryption (X\\x0d\\x1b[2J)"},
      {"paused", pause, tokenError, "paused", "", "", ""},
      {"finishes as it is paused", pause, succeeds, "completed", "", "done", "a.zip"},
      {"fails after the pause", pause, incomplete, "paused", "", "", ""},
      {"queue stopped", requeue, tokenError, "queued", "", "", ""},
      {"engine token cancelled", stopEngine, tokenError, "paused", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home and engine, so events and work flags cannot carry over. The home
    // is declared first and so outlives the engine that works in it.
    test::TempHome home;
    Engine e(home.path(), settingsFor(home));
    auto gate = std::make_shared<Gate>();
    e.executor = gated(gate, c.result);
    auto d = addEntry(e, home, "id1", "queued");
    // Left over from an earlier run; the cases that expect an empty error show that it is cleared.
    d->Error = "earlier failure";
    start(e, d);
    ASSERT_TRUE(gate->entered.waitFor(5s));
    c.interfere(e, *d);
    // Starting and pausing also mark the list as changed. Resetting the counter while the worker
    // is held at the gate means the 1 checked at the end comes from the worker's finish.
    e.dirty.store(0);
    gate->release.close();
    e.waitStopped(*d, 5s);
    ASSERT_FALSE(d->isRunning());

    // The status is final once `done` is closed.
    {
      std::lock_guard lock(d->mu);
      EXPECT_EQ(d->Status, c.status);
      EXPECT_EQ(d->Error, c.error);
      EXPECT_EQ(d->speed, 0);
      EXPECT_EQ(d->activeConns.load(), 0);
    }
    const bool completed = std::string(c.status) == "completed";
    if (*c.eventType) {
      // The event is polled for, as it need not be there yet when the worker counts as stopped.
      ASSERT_TRUE(eventually([&] { return !eventsOf(e).empty(); }, 5s));
    } else {
      std::this_thread::sleep_for(50ms);  // room for a stray event to show
    }
    auto events = eventsOf(e);
    if (*c.eventType) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Type, c.eventType);
      EXPECT_EQ(events[0].Msg, c.eventMsg);
      EXPECT_EQ(events[0].Ref, "id1");
    } else {
      EXPECT_TRUE(events.empty());
    }
    std::lock_guard lock(e.mu);
    EXPECT_EQ(e.workDone, completed);
    // Only a completed run counts as work done, for the engine and for its queue. For the other
    // cases operator[] may add the queue with the value false, which is what is expected.
    EXPECT_EQ(e.qWork["q2"], completed);
    EXPECT_EQ(e.dirty.load(), 1);
  }
}

class LifecycleTest : public ::testing::Test {
 protected:
  LifecycleTest() : engine(home.path(), settingsFor(home)) {}

  std::shared_ptr<Download> add(const std::string& id, const std::string& status,
                                const std::string& name = "a.zip") {
    return addEntry(engine, home, id, status, name);
  }

  // Must stay above `engine`: members are built in declaration order, and the engine's initialiser
  // reads this path. Destruction runs in reverse, so the engine goes first.
  test::TempHome home;
  Engine engine;
};

TEST_F(LifecycleTest, StartPrimesTheRunAndPauseStopsTheWorkerAtOnce) {
  engine.executor = untilCancelled;
  auto d = add("id1", "queued");
  // These leftovers of an earlier run must all be gone once the download has started.
  d->Error = "old";
  d->Force = true;
  d->note = "retry 1/5: reset";
  d->speed = 5000;
  // The third number is the position reached, not a length: 300 - 0 bytes of the first segment and
  // 1100 - 1000 of the second are done, which gives the 400 expected in lastBytes.
  d->Segments = {std::make_shared<Segment>(Segment{0, 999, 300, false}),
                 std::make_shared<Segment>(Segment{1000, 1999, 1100, false})};

  auto before = Clock::now();
  start(engine, d);
  {
    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->Status, "downloading");
    EXPECT_EQ(d->Error, "");
    EXPECT_FALSE(d->Force);
    EXPECT_EQ(d->note, "");
    EXPECT_EQ(d->speed, 0);
    EXPECT_EQ(d->lastBytes, 400);  // the first speed sample counts only new bytes
    EXPECT_GE(d->lastTick, before);
    EXPECT_LE(d->lastTick, Clock::now());
    EXPECT_TRUE(d->isRunning());
  }
  EXPECT_EQ(engine.dirty.load(), 1);

  auto t0 = Clock::now();
  engine.pause(*d);
  EXPECT_EQ(statusOf(*d), "paused");
  engine.waitStopped(*d, 10s);
  // The executor would sleep for 30 s if left alone, so ending within 3 s shows that the pause
  // woke it.
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_FALSE(d->isRunning());
  EXPECT_EQ(statusOf(*d), "paused");

  // Started again from "queued", it runs under a fresh token.
  engine.resume(*d);
  start(engine, d);
  EXPECT_TRUE(d->isRunning());
  engine.pause(*d);
  engine.waitStopped(*d, 10s);
  EXPECT_FALSE(d->isRunning());
}

TEST_F(LifecycleTest, PauseAndResumeWithoutWorker) {
  struct Case {
    const char* op;
    const char* from;
    const char* to;
    bool force;     // Force afterwards; every entry starts with it set
    bool keepsErr;  // Error kept; every entry starts with one
    bool queueStarted;
  };
  const Case cases[] = {
      {"pause", "queued", "paused", false, true, false},
      {"pause", "error", "error", true, true, false},
      {"pause", "completed", "completed", true, true, false},
      {"resume", "paused", "queued", false, false, true},
      {"resume", "error", "queued", false, false, true},
      {"resume", "queued", "queued", true, true, true},  // only starts the queue
      {"resume", "completed", "completed", true, true, false},
      {"resume", "downloading", "downloading", true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.from);
    auto d = add("id" + std::to_string(n++), c.from);
    d->Force = true;
    d->Error = "boom";
    {
      std::lock_guard lock(engine.mu);
      // All cases share one engine and the queue "q2", so a queue started by an earlier case would
      // hide one that this case fails to start.
      engine.running.clear();
    }
    engine.dirty.store(0);
    if (std::string(c.op) == "pause") {
      engine.pause(*d);
    } else {
      engine.resume(*d);
    }
    // No worker was started for this entry, so its fields are read without its lock.
    EXPECT_EQ(d->Status, c.to);
    EXPECT_EQ(d->Force, c.force);
    EXPECT_EQ(d->Error, c.keepsErr ? "boom" : "");
    EXPECT_EQ(queueStarted(engine, "q2"), c.queueStarted);
    EXPECT_FALSE(d->isRunning());
    // Expected for every case, including those that change nothing, such as pausing a completed
    // entry.
    EXPECT_EQ(engine.dirty.load(), 1);
  }
}

TEST_F(LifecycleTest, RemoveDeletesUnfinishedDataAndCompletedFileOnRequest) {
  struct Case {
    const char* status;
    bool files;
    bool unfinishedGone;  // part file and stream work folder
    bool finalGone;
  };
  const Case cases[] = {
      {"paused", false, true, false},     {"paused", true, true, false},
      {"queued", false, true, false},     {"error", false, true, false},
      {"error", true, true, false},  // what sits at the final name is not its own
      {"completed", false, false, false}, {"completed", true, false, true},
  };
  // These two neighbours stay in the list throughout. Each case puts its entry between them, so
  // removing the wrong one or disturbing the order shows up in listIDs.
  auto first = add("first", "paused", "first.zip");
  auto last = add("last", "paused", "last.zip");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.files ? " with files" : ""));
    const std::string id = "id" + std::to_string(n++);
    auto d = std::make_shared<Download>();
    d->ID = id;
    d->FileName = id + ".zip";
    d->Dir = home.path() + "/dl";
    d->QueueID = "q2";
    // A stream entry, so that the work folder is among the data it can leave behind.
    d->Kind = "hls";
    d->Status = c.status;
    {
      std::lock_guard lock(engine.mu);
      engine.dls.insert(engine.dls.begin() + 1, d);
    }
    // Writes all three files whatever the status, so the checks show which ones the removal spares
    // as well as which it deletes.
    Files f(*d);
    engine.dirty.store(0);
    engine.remove(d, c.files);
    EXPECT_EQ(listIDs(engine), (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(!fs::exists(f.part), c.unfinishedGone);
    EXPECT_EQ(!fs::exists(f.work), c.unfinishedGone);
    EXPECT_EQ(!fs::exists(f.final), c.finalGone);
    EXPECT_EQ(engine.dirty.load(), 1);
  }
}

TEST_F(LifecycleTest, RestartDeletesDataAndResetsProgressOnly) {
  for (const char* from : {"completed", "error", "paused"}) {
    SCOPED_TRACE(from);
    auto d = add(std::string("id-") + from, from, std::string(from) + ".iso");
    d->Kind = "hls";
    d->Category = "Disk images";
    d->Conns = 32;
    d->Turbo = true;
    d->LimitKB = 64;
    d->ETag = "\"v1\"";
    d->LastMod = "Mon, 01 Jan 2024 00:00:00 GMT";
    d->HLSTotal = 10;
    d->HLSDone = 4;
    d->HLSBytes = 4000;
    d->Size = 10000;
    d->Probed = true;
    d->Completed = 1700000000;
    d->Error = "boom";
    d->Force = true;
    // Half done: 5000 of 10000 bytes. Together with the stream counters above, this is the
    // progress the restart has to forget.
    d->Segments = {std::make_shared<Segment>(Segment{0, 9999, 5000, false})};
    Files f(*d);
    {
      std::lock_guard lock(engine.mu);
      // Clears what the previous round started, so the queue check below depends on this restart
      // alone.
      engine.running.clear();
    }

    engine.restart(*d);
    EXPECT_FALSE(fs::exists(f.part));
    EXPECT_FALSE(fs::exists(f.work));
    // The final file belongs to the entry only once it has completed. For "error" and "paused" a
    // file of that name is someone else's and must survive.
    EXPECT_EQ(!fs::exists(f.final), std::string(from) == "completed");
    EXPECT_TRUE(queueStarted(engine, "q2"));

    std::lock_guard lock(d->mu);
    EXPECT_EQ(d->Status, "queued");
    EXPECT_TRUE(d->Segments.empty());
    EXPECT_FALSE(d->Probed);
    EXPECT_EQ(d->Size, 0);
    EXPECT_EQ(d->HLSDone, 0);
    EXPECT_EQ(d->HLSBytes, 0);
    EXPECT_EQ(d->Completed, 0);
    EXPECT_EQ(d->Error, "");
    EXPECT_FALSE(d->Force);
    // Fetched again under the same name, with the same settings.
    EXPECT_EQ(d->FileName, std::string(from) + ".iso");
    EXPECT_EQ(d->Dir, home.path() + "/dl");
    EXPECT_EQ(d->Category, "Disk images");
    EXPECT_EQ(d->Kind, "hls");
    EXPECT_EQ(d->Conns, 32);
    EXPECT_TRUE(d->Turbo);
    EXPECT_EQ(d->LimitKB, 64);
    EXPECT_EQ(d->HLSTotal, 10);
    EXPECT_EQ(d->ETag, "\"v1\"");
    EXPECT_EQ(d->LastMod, "Mon, 01 Jan 2024 00:00:00 GMT");
  }
  // One entry per round: a restart reuses the entry instead of removing it or adding another.
  EXPECT_EQ(listIDs(engine).size(), 3u);
}

// The transfer's last write lands after it noticed the cancellation; removal and restart must
// delete the data only after that.
TEST_F(LifecycleTest, RemoveAndRestartWaitForTheWorkerBeforeDeleting) {
  engine.executor = [](const CancelToken& token, Download& d) {
    token.sleepFor(30s);
    std::string part;
    {
      std::lock_guard lock(d.mu);
      part = d.partPath();
    }
    // Gives a removal that does not wait the time to delete first. The write below would then
    // bring the part file back, and the exists checks would fail.
    std::this_thread::sleep_for(50ms);
    writeText(part, "flushed");
    return token.err();
  };
  auto removed = add("gone", "queued", "gone.zip");
  auto restarted = add("again", "queued", "again.zip");
  start(engine, removed);
  start(engine, restarted);

  engine.remove(removed, false);
  EXPECT_FALSE(removed->isRunning());
  // The entry has left the list, but the test's own pointer keeps it alive, so the status its
  // worker ended with can still be read.
  EXPECT_EQ(statusOf(*removed), "paused");
  EXPECT_FALSE(fs::exists(removed->partPath()));
  EXPECT_EQ(listIDs(engine), std::vector<std::string>{"again"});

  engine.restart(*restarted);
  EXPECT_FALSE(restarted->isRunning());
  // The worker ended as paused before the restart set this status; in the other order its late
  // finish could overwrite "queued".
  EXPECT_EQ(statusOf(*restarted), "queued");
  EXPECT_FALSE(fs::exists(restarted->partPath()));
}

// A worker that ignores its cancellation past the 3 s wait leaves the entry saved as
// "paused", keeps that status when it ends later, and the engine outlives it.
TEST_F(LifecycleTest, ShutdownSavesSlowWorkerAsPausedAndEngineOutlivesIt) {
  // Shared with the executor by value, so the flag stays valid for a worker that is still running
  // when the test's own copy goes away.
  auto slowEnded = std::make_shared<std::atomic<bool>>(false);
  engine.executor = [slowEnded](const CancelToken& token, Download& d) {
    if (d.ID == "slow") {
      token.wait();
      // Half a second longer than the wait at shutdown, so the worker is still busy when Shutdown
      // returns, yet ends soon enough for the test to see it.
      std::this_thread::sleep_for(3500ms);
      slowEnded->store(true);
    }
    return untilCancelled(token, d);
  };
  auto slow = add("slow", "queued", "slow.zip");
  auto prompt = add("prompt", "queued", "prompt.zip");
  start(engine, slow);
  start(engine, prompt);

  auto t0 = Clock::now();
  engine.Shutdown();
  auto took = Clock::now() - t0;
  // The lower bound shows that shutdown did wait for the slow worker, with 100 ms of slack below 3
  // s; the upper bound shows that it gave up.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(slow->isRunning());
  // The prompt worker ends on cancellation, so one slow worker does not keep the others from
  // stopping.
  EXPECT_FALSE(prompt->isRunning());

  // Read while the slow worker is still running, so the "paused" in the file was saved without
  // waiting for its result.
  auto doc = OrderedJson::parse(readText(home.path() + "/downloads.json"));
  ASSERT_EQ(doc["items"].size(), 2u);
  EXPECT_EQ(doc["items"][0]["status"], "paused");
  EXPECT_EQ(doc["items"][1]["status"], "paused");

  engine.waitStopped(*slow, 5s);
  EXPECT_FALSE(slow->isRunning());
  EXPECT_TRUE(slowEnded->load());
  EXPECT_EQ(statusOf(*slow), "paused");
}

// A stop marks the downloads it pauses as interrupted; at the next start they wait paused for
// the user, or, with resumeAtStart, go back to their queue and start it. A crash that left an
// entry "downloading" in the list counts the same.
TEST_F(LifecycleTest, InterruptedDownloadsWaitOrResumeAtTheNextStart) {
  engine.executor = untilCancelled;
  auto stopped = add("stopped", "queued", "stopped.zip");
  add("waiting", "paused", "waiting.zip");
  start(engine, stopped);
  engine.Shutdown();
  auto doc = OrderedJson::parse(readText(home.path() + "/downloads.json"));
  // Items keep the order of adding: 0 is "stopped", 1 is "waiting" and the copy becomes 2. The
  // copy then loses its interrupted mark, since a crash leaves no time to set one.
  doc["items"].push_back(doc["items"][0]);
  doc["items"][2]["id"] = "crashed";
  doc["items"][2]["status"] = "downloading";
  doc["items"][2].erase("interrupted");
  writeText(home.path() + "/downloads.json", doc.dump());

  for (bool resumeAtStart : {false, true}) {
    SCOPED_TRACE(resumeAtStart);
    Config cfg = settingsFor(home);
    cfg.ResumeAtStart = resumeAtStart;
    // A new engine on the same home reads the edited list as it is built, so the snapshot below
    // already shows what the start made of each entry.
    Engine again(home.path(), cfg);
    std::map<std::string, std::pair<std::string, bool>> seen;  // id -> status, interrupted
    for (const auto& d : again.snapshot()) seen[d->ID] = {d->Status, viewOf(*d).Interrupted};
    const std::string back = resumeAtStart ? "queued" : "paused";
    // The mark is kept while the entry waits for the user and dropped once it is queued again:
    // ("paused", true) without resumeAtStart, ("queued", false) with it.
    EXPECT_EQ(seen["stopped"], std::make_pair(back, !resumeAtStart));
    EXPECT_EQ(seen["crashed"], std::make_pair(back, !resumeAtStart));
    // Paused before the stop, so it is not marked as interrupted and stays paused under both
    // settings.
    EXPECT_EQ(seen["waiting"], std::make_pair(std::string("paused"), false));
    std::lock_guard lock(again.mu);
    EXPECT_EQ(again.running["q2"], resumeAtStart);
  }
}

TEST(LifecycleEngine, DestructionCancelsAndWaitsForWorkers) {
  test::TempHome home;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Declared outside the block so that the entry can still be examined after the engine is gone.
  std::shared_ptr<Download> d;
  {
    Engine e(home.path(), settingsFor(home));
    e.executor = [ended](const CancelToken& token, Download&) {
      token.sleepFor(30s);
      // Keeps the worker busy for a moment after the cancellation. A destructor that cancelled
      // without waiting would return before the flag is set.
      std::this_thread::sleep_for(100ms);
      ended->store(true);
      return token.err();
    };
    d = addEntry(e, home, "id1", "queued");
    start(e, d);
  }
  // The block has closed and the engine is destroyed, so the worker must have run to its end; the
  // status can be read without the lock.
  EXPECT_TRUE(ended->load());
  EXPECT_FALSE(d->isRunning());
  EXPECT_EQ(d->Status, "paused");
}

}  // namespace
}  // namespace quenvar
