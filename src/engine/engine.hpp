#pragma once
// Engine is the one object per process that owns the settings, the download list and all
// run-time state shared by the driver loop, the download workers and the API handlers.
//
// Locking: `mu` guards the fields marked so; each Download's own `mu` guards that record. The
// engine lock is taken before a download's lock, never while one is held, and never across
// network, disk or waits. Functions with the suffix Locked expect the caller to hold `mu`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/local_time.hpp"
#include "config/config.hpp"
#include "config/proxy_spec.hpp"
#include "engine/add.hpp"
#include "model/download.hpp"
#include "model/limiter.hpp"
#include "network/http_client.hpp"
#include "transfer/host.hpp"

namespace quenvar {

class Engine : public TransferHost {
 public:
  static constexpr size_t kMaxEvents = 60;
  // How long an operation waits for a stopping worker before it carries on.
  static constexpr std::chrono::seconds kStopWait{4};
  static constexpr std::chrono::milliseconds kPromptSaveGap{250};

  // Builds the engine for the data folder `dir`: applies the settings, then loads the list.
  Engine(std::string dir, Config cfg);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Cancels the engine's token and waits, without limit, for every worker task to end: a worker
  // uses the engine up to its last step, so the engine outlives them all.
  ~Engine() override;

  // Rebuilds what derives from the settings: the HTTP client for the proxy choice and the
  // user's CA file (the old client's idle connections close; requests in flight finish on it)
  // and the rate limits. In mode "system" the proxy is the one last adopted
  // (adoptSystemProxyLocked); no tool runs here.
  void applyConfigLocked();
  // The proxy spec in force (or none) and the mode word "manual", "system" or "none".
  std::pair<std::optional<ProxySpec>, std::string> activeProxyLocked() const;

  // One reading of the system proxy, numbered in the order the readings began.
  struct SystemProxyReading {
    std::optional<ProxySpec> spec;
    uint64_t number = 0;
  };
  // Reads the system proxy; call without `mu` (taken only for a moment): the desktop's tools
  // may take seconds, and the engine must answer meanwhile.
  SystemProxyReading readSystemProxy();
  // Makes a reading the system proxy of mode "system" unless a reading that began later was
  // adopted already; true when adopted. The caller rebuilds the client (applyConfigLocked).
  bool adoptSystemProxyLocked(SystemProxyReading reading);

  // Adds links to the list as "queued" entries; an address already in the list (and not
  // completed) absorbs its item instead. Invalid addresses are skipped. Returns the new
  // entries in item order. Call without `mu`.
  std::vector<std::shared_ptr<Download>> Add(const std::vector<AddItem>& items, bool start,
                                             const std::string& queueID, int conns, int limitKB);

  // Lifecycle. startDownload is called by the scheduler with `mu` held; the others take the
  // locks they need and must be called without `mu`.
  // Starts a worker task for d (the caller checked that none runs).
  void startDownload(const std::shared_ptr<Download>& d);
  // Stops d without waiting: "downloading" and "queued" become "paused".
  void pause(Download& d);
  // A paused or failed d waits in its queue again, and the queue is started.
  void resume(Download& d);
  // Stops d, takes it out of the list and deletes its unfinished data (and, with `files`, a
  // completed file).
  void remove(const std::shared_ptr<Download>& d, bool files);
  // Stops d, deletes its data and queues it to be fetched again from zero.
  void restart(Download& d);

  // Scheduler. One heartbeat: speeds, schedules, the start pass, run-dry and all-done checks.
  // Returns whether anything is downloading after it.
  bool tick(std::chrono::steady_clock::time_point now, const LocalTime& local);
  // The start pass alone: queued entries take the free global and queue slots in list order.
  // Takes `mu` itself.
  void startPass();
  // Starts and stops scheduled queues at the edges of their windows; takes `mu` itself.
  void evalSchedules(const LocalTime& local);
  // Stops a queue: its downloading entries return to "queued".
  void stopQueueLocked(const std::string& queueID);
  // The queue with this ID, else the first queue; null when there is none.
  const Queue* queueByIDLocked(const std::string& id) const;
  // Carries out an after-action ("sleep", "shutdown", "exit"; other words do nothing). Call
  // without `mu`: it emits the event (and sets `power`) at once and leaves the wait and the
  // platform call to a task that holds copies of the hook, `sleeper` and `ctx`, never the
  // engine. An empty hook is skipped; cancelling `ctx` during the wait drops the action.
  void powerAction(const std::string& action);
  // Clears `power` and cancels a pending system shutdown; call without `mu`.
  void cancelPower();
  // Re-reads the system proxy and rebuilds the client when it changed. Call without `mu`: the
  // reading runs without it, and it is dropped when the mode left "system" meanwhile.
  void refreshSystemProxy();

  // TransferHost: each takes `mu` itself.
  std::shared_ptr<const HttpClient> httpClient() override;
  std::string userAgent() override;
  std::string detectCategory(const std::string& name) override;
  std::string categoryDir(const std::string& category) override;
  std::string uniqueName(const std::string& dir, const std::string& name,
                         const Download* self) override;
  int retries() override;
  int defaultConns() override;
  std::shared_ptr<Limiter> globalLimiter() override { return global; }
  bool backoff(const CancelToken& ctx, std::chrono::milliseconds d) override {
    return sleeper(ctx, d);
  }

  // Writes the list to downloads.json; takes the locks itself. Does nothing in a run that
  // leaves the list file alone (`keepListFile`).
  void save();
  // Appends an event, keeping the newest kMaxEvents; must be called without `mu`.
  void emit(const std::string& type, const std::string& msg, const std::string& ref);
  // The list as it is now, for work done without the engine lock; takes `mu` itself.
  std::vector<std::shared_ptr<Download>> snapshot() {
    std::lock_guard lock(mu);
    return dls;
  }
  // The download with exactly this ID, or null.
  std::shared_ptr<Download> get(const std::string& id);
  // Marks the list changed: the next save check writes it, and the driver runs a start pass at
  // once, since a change (an add, a resume, a freed slot) may have made a download startable.
  // Safe from any thread, with any lock held.
  void markDirty() {
    dirty.store(1);
    wake();
  }
  // Marks a change that a crash must not lose (entries added or removed, an address changed):
  // the driver saves the list at once rather than at its next save check, at most one such
  // save per kPromptSaveGap so that a burst of changes costs one write. Safe from any thread.
  void markListChanged() {
    saveSoon.store(1);
    markDirty();
  }
  // Asks the driver loop for a start pass now instead of at the next tick.
  void wake();

  // Waits until d's worker has ended, at most `limit`; a time-out is not reported.
  void waitStopped(Download& d, std::chrono::milliseconds limit);
  // Pauses every running entry, waits up to 3 s for each worker, saves the list and cancels
  // the engine's token. Call without `mu`. A worker that outlasts its wait ends later (its
  // status rule keeps the "paused"); the destructor waits for it.
  void Shutdown();
  // The driver loop: until the engine's token is cancelled, saves the list every second tick
  // when it changed or while anything downloads.
  void Run();

  std::mutex mu;
  Config cfg;                                  // mu
  const std::string dir;                       // the data folder
  std::vector<std::shared_ptr<Download>> dls;  // mu; display and scheduling order
  std::map<std::string, bool> running;         // mu; queue ID -> started
  std::map<std::string, bool> qWork;           // mu; queue ID -> completed work
  std::map<std::string, bool> prevIn;          // mu; queue ID -> inside its window
  std::map<std::string, std::string> fired;    // mu; queue ID -> "YYYY-MM-DD HH:MM"
  bool workDone = false;                       // mu
  CancelToken ctx;                             // parent of every worker's token
  std::shared_ptr<const HttpClient> client;    // mu
  std::shared_ptr<Limiter> global = std::make_shared<Limiter>();
  std::deque<Event> events;           // mu; oldest first
  int64_t evSeq = 0;                  // mu
  std::string clip;                   // mu
  std::optional<PendingBatch> batch;  // mu; offered by the browser extension
  // Names of the damaged data files kept aside at start, shown until dismissed; mu.
  std::vector<std::string> damaged;
  std::atomic<int> dirty{0};
  std::atomic<int> saveSoon{0};
  std::atomic<int64_t> lastUI{0};     // Unix seconds of the last page contact
  std::atomic<int64_t> byeAt{0};      // Unix seconds of the last goodbye
  std::string power;                  // mu
  std::string proxyKey;               // mu
  std::string proxyDesc;              // mu
  std::optional<ProxySpec> sysProxy;  // mu; the system proxy last adopted
  int64_t sysTick = 0;                // driver task only
  std::function<void()> quit;         // set before serving
  std::function<void()> openUI;       // set before serving

  // Seams for tests; set before the first download starts.
  // The driver's heartbeat (set before Run).
  std::chrono::milliseconds tickEvery{1000};
  // The transfer of one download (by default the real one).
  std::function<Error(const CancelToken&, Download&)> executor;
  // Back-off and after-action waits.
  std::function<bool(const CancelToken&, std::chrono::milliseconds)> sleeper =
      [](const CancelToken& ctx, std::chrono::milliseconds d) { return ctx.sleepFor(d); };
  // The machine's power calls; empty ones do nothing.
  std::function<void()> platformSleep, platformShutdown, platformCancelShutdown;

 private:
  // Fills the list from downloads.json. A file that does not decode is kept aside (named in
  // `damaged`) and the empty list is marked for saving in its place; one that is there but
  // cannot be read or kept aside sets `keepListFile`.
  void load();
  // The worker task of startDownload: runs `exec`, then writes the final status.
  void work(const std::shared_ptr<Download>& d, const CancelToken& token,
            const std::shared_ptr<Done>& done,
            const std::function<Error(const CancelToken&, Download&)>& exec);
  void workerEnded();
  // What runs and what waits, per queue ID, after a start pass.
  struct Slots {
    std::map<std::string, int64_t> active, pending;
    int64_t total = 0;
  };
  // Starts queued entries of the list in list order while global and queue slots are free
  // (none once the engine is stopping), and counts what runs and what waits.
  Slots startQueuedLocked();
  // uniqueName, where a failed entry without data on disk holds its name only when
  // `failedHold`.
  std::string freeName(const std::string& dir, const std::string& name, const Download* self,
                       bool failedHold);
  // Gives each failed entry without data that shares `d`'s name in its folder a free one.
  void moveFailedAside(const Download& d);

  // Set by Shutdown: no download starts any more, so none escapes its pause; mu.
  bool stopping = false;
  // Set by load only: downloads.json is there but unread, so this run never replaces it.
  bool keepListFile = false;

  uint64_t sysReadingsBegun = 0;   // mu
  uint64_t sysReadingAdopted = 0;  // mu; the number of the reading in sysProxy

  // Start passes asked for between ticks.
  std::mutex wakeMu;
  std::condition_variable wakeCv;
  bool woken = false;  // wakeMu

  std::mutex workersMu;
  std::condition_variable workersIdle;
  int workers = 0;  // workersMu; worker tasks not yet ended
};

}  // namespace quenvar
