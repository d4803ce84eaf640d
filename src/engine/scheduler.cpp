// The driver loop: speeds, schedules, starting queued downloads, after-actions and saving.

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "engine/schedule_time.hpp"
#include "platform/memory.hpp"

namespace quenvar {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSaveEvery = 2;          // ticks between checks of the list file
constexpr int kProxyEvery = 8;         // ticks between looks at the system proxy
constexpr double kSpeedKeep = 0.6;     // weight of the old speed against the new sample
constexpr auto kBeforeSleep = 5000ms;  // lets the page show the event first
constexpr auto kBeforeExit = 1500ms;

// Reads a map of flags without adding the key.
bool flag(const std::map<std::string, bool>& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second;
}

bool isAction(const std::string& word) {
  return !word.empty() && word != "none";
}

// Folds one more sample into d's speed; the caller holds d.mu.
void sampleSpeedLocked(Download& d, Clock::time_point now) {
  const int64_t bytes = d.downloadedLocked();
  const double seconds = std::chrono::duration<double>(now - d.lastTick).count();
  if (seconds > 0) {
    const double sample = std::max(0.0, double(bytes - d.lastBytes) / seconds);
    d.speed = d.speed * kSpeedKeep + sample * (1 - kSpeedKeep);
  }
  d.lastBytes = bytes;
  d.lastTick = now;
}

// Runs `fn` on a detached task; when no thread can be made the work is dropped.
template <class F>
void startTask(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

std::optional<int> parseHM(std::string_view text) {
  const std::string_view s = trimSpace(text);
  const char* p = s.data();
  const char* end = s.data() + s.size();
  int hour = 0, minute = 0;
  auto h = std::from_chars(p, end, hour);
  if (h.ec != std::errc() || h.ptr == end || *h.ptr != ':') return std::nullopt;
  auto m = std::from_chars(h.ptr + 1, end, minute);
  if (m.ec != std::errc()) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

void Engine::wake() {
  {
    std::lock_guard lock(wakeMu);
    woken = true;
  }
  wakeCv.notify_one();
}

void Engine::Run() {
  auto stop = ctx.onCancel([this] { wake(); });
  auto next = Clock::now() + tickEvery;
  bool wasBusy = false;
  Clock::time_point lastSave{};
  Clock::time_point saveDue = Clock::time_point::max();  // of a change marked to save at once
  for (int64_t ticks = 1;;) {
    {
      std::unique_lock lock(wakeMu);
      wakeCv.wait_until(lock, std::min(next, saveDue), [this] { return woken; });
      woken = false;
    }
    if (ctx.cancelled()) return;
    const auto now = Clock::now();
    if (saveSoon.exchange(0) == 1) saveDue = std::min(saveDue, lastSave + kPromptSaveGap);
    bool saveNow = now >= saveDue;
    if (now < next) {
      startPass();
    } else {
      // After a stall (a suspended machine, a busy host) the missed ticks are dropped rather
      // than run back to back.
      next = now - next > tickEvery ? now + tickEvery : next + tickEvery;
      const bool busy = tick(now, localTime(std::chrono::system_clock::now()));
      if (ticks++ % kSaveEvery == 0 && (dirty.load() == 1 || busy)) saveNow = true;
      // The last transfer has ended: what its threads freed goes back to the system.
      if (wasBusy && !busy) releaseFreeMemory();
      wasBusy = busy;
    }
    if (saveNow) {
      // Cleared before the list is read, so a change made during the save marks it again.
      dirty.store(0);
      save();
      lastSave = Clock::now();
      saveDue = Clock::time_point::max();
    }
  }
}

void Engine::startPass() {
  std::lock_guard lock(mu);
  startQueuedLocked();
}

Engine::Slots Engine::startQueuedLocked() {
  // The list as it is under the lock: an entry added or resumed a moment ago is counted, so a
  // started queue that holds it never reads as dry.
  Slots s;
  for (const auto& d : dls) {
    std::lock_guard dlock(d->mu);
    if (d->Status == "downloading") {
      s.active[d->QueueID] += 1;
      s.total += 1;
    }
  }
  // List order is the only priority: the first entries take the free slots.
  for (const auto& d : dls) {
    std::string queueID;
    bool force = false;
    bool ending = false;
    {
      std::lock_guard dlock(d->mu);
      if (d->Status != "queued") continue;
      queueID = d->QueueID;
      force = d->Force;
      ending = d->isRunning();
    }
    const Queue* q = queueByIDLocked(queueID);
    // Without any queue the entry still waits, and so holds back the after-all action.
    const std::string key = q ? q->ID : queueID;
    // A cancelled worker that has not ended yet blocks a new start, but the entry still
    // waits: its queue is not dry.
    if (ending) {
      s.pending[key] += 1;
      continue;
    }
    if (force && !stopping) {
      startDownload(d);
      s.active[queueID] += 1;
      s.total += 1;
      continue;
    }
    s.pending[key] += 1;
    if (stopping || !q || !flag(running, key) || s.total >= cfg.MaxConcurrent) continue;
    if (q->MaxParallel > 0 && s.active[key] >= q->MaxParallel) continue;
    startDownload(d);
    s.pending[key] -= 1;
    s.active[key] += 1;
    s.total += 1;
  }
  return s;
}

bool Engine::tick(Clock::time_point now, const LocalTime& local) {
  // Speeds only: the decisions below read the list again under the lock.
  for (const auto& d : snapshot()) {
    std::lock_guard lock(d->mu);
    if (d->Status == "downloading") sampleSpeedLocked(*d, now);
  }
  evalSchedules(local);
  if (++sysTick % kProxyEvery == 0) refreshSystemProxy();

  std::vector<std::string> actions;
  bool busy = false;
  {
    std::lock_guard lock(mu);
    Slots s = startQueuedLocked();
    busy = s.total > 0;

    // A started queue with nothing left to run stops itself; its action needs real work.
    if (cfg.Queues) {
      for (const auto& q : *cfg.Queues) {
        if (!flag(running, q.ID) || s.pending[q.ID] != 0 || s.active[q.ID] != 0) continue;
        running[q.ID] = false;
        if (!flag(qWork, q.ID)) continue;
        qWork[q.ID] = false;
        if (isAction(q.Action)) actions.push_back(q.Action);
      }
    }

    // A queued entry in any queue, started or not, holds back the after-all action.
    const bool waiting = std::ranges::any_of(s.pending, [](const auto& p) { return p.second > 0; });
    if (s.total == 0 && !waiting && workDone) {
      workDone = false;
      if (isAction(cfg.AfterAll)) {
        // One-shot: the user chooses it again for the next batch.
        actions.push_back(cfg.AfterAll);
        cfg.AfterAll = "none";
        saveConfig(dir, cfg);
      }
    }
  }
  for (const auto& action : actions) powerAction(action);
  return busy;
}

void Engine::evalSchedules(const LocalTime& local) {
  std::lock_guard lock(mu);
  if (!cfg.Queues) return;
  const int m = local.hour * 60 + local.minute;
  for (const auto& q : *cfg.Queues) {
    if (!q.Schedule) continue;
    const bool dayOK =
        !q.Days || q.Days->empty() || std::ranges::find(*q.Days, local.weekday) != q.Days->end();
    const auto start = parseHM(q.StartAt);
    if (!start) continue;
    const auto stop = parseHM(q.StopAt);
    if (stop) {
      // A stop before the start is a window across midnight; equal times give no window.
      const bool inside =
          dayOK && (*stop < *start ? m >= *start || m < *stop : *start <= m && m < *stop);
      // Only edges act, so a start or stop by hand holds until the next edge.
      const bool was = flag(prevIn, q.ID);
      if (inside && !was) running[q.ID] = true;
      if (!inside && was) stopQueueLocked(q.ID);
      prevIn[q.ID] = inside;
    } else if (dayOK && m == *start) {
      // The tick runs every second; the stamp starts the queue once in that minute.
      std::string stamp = local.minuteStamp();
      if (fired[q.ID] != stamp) {
        fired[q.ID] = std::move(stamp);
        running[q.ID] = true;
      }
    }
  }
}

void Engine::stopQueueLocked(const std::string& queueID) {
  running[queueID] = false;
  bool changed = false;
  for (const auto& d : dls) {
    std::lock_guard lock(d->mu);
    if (d->QueueID != queueID || d->Status != "downloading") continue;
    // It waits for the queue to start again; its data stays for resuming.
    d->Status = "queued";
    if (d->cancel) d->cancel();
    changed = true;
  }
  if (changed) markDirty();
}

const Queue* Engine::queueByIDLocked(const std::string& id) const {
  if (!cfg.Queues || cfg.Queues->empty()) return nullptr;
  for (const auto& q : *cfg.Queues) {
    if (q.ID == id) return &q;
  }
  return &cfg.Queues->front();
}

void Engine::powerAction(const std::string& action) {
  // The task keeps copies of what it calls, never the engine, so it may outlast it.
  auto waitThen = [token = ctx, sleeper = sleeper](std::chrono::milliseconds delay,
                                                   std::function<void()> hook) {
    if (!hook) return;
    startTask([token, sleeper, delay, hook = std::move(hook)] {
      // A shutdown of the engine during the wait drops the action.
      if (sleeper(token, delay)) hook();
    });
  };
  if (action == "sleep") {
    emit("power", "sleep", "");
    waitThen(kBeforeSleep, platformSleep);
  } else if (action == "shutdown") {
    {
      std::lock_guard lock(mu);
      power = "shutdown";
    }
    emit("power", "shutdown", "");
    if (platformShutdown) startTask(platformShutdown);
  } else if (action == "exit") {
    emit("info", "exit", "");
    waitThen(kBeforeExit, quit);
  }
}

void Engine::cancelPower() {
  {
    std::lock_guard lock(mu);
    power.clear();
  }
  if (platformCancelShutdown) platformCancelShutdown();
}

void Engine::refreshSystemProxy() {
  {
    std::lock_guard lock(mu);
    if (cfg.ProxyMode != "system") return;
  }
  SystemProxyReading reading = readSystemProxy();
  std::lock_guard lock(mu);
  if (cfg.ProxyMode != "system" || !adoptSystemProxyLocked(std::move(reading))) return;
  if (specKey(sysProxy) != proxyKey) applyConfigLocked();
}

}  // namespace quenvar
