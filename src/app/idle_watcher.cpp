#include "app/idle_watcher.hpp"

#include <chrono>
#include <vector>

#include "base/time.hpp"
#include "engine/engine.hpp"

namespace quenvar {

bool pageIdle(int64_t now, int64_t lastUI, int64_t byeAt) {
  return (byeAt > lastUI && now - byeAt > 10) || now - lastUI > 1800;
}

namespace {

// Whether the queue an entry waits in is started, as the start pass finds it (an unknown ID
// stands for the first queue); the caller holds the engine lock.
bool started(const Engine& engine, const std::string& queueID) {
  const Queue* q = engine.queueByIDLocked(queueID);
  auto it = engine.running.find(q ? q->ID : queueID);
  return it != engine.running.end() && it->second;
}

}  // namespace

bool idleCheck(Engine& engine, bool background, const std::atomic<int>& windowOpened, int64_t now) {
  bool keep = false, scheduled = false;
  {
    std::lock_guard lock(engine.mu);
    keep = engine.cfg.KeepBackground;
    if (engine.cfg.Queues) {
      for (const auto& q : *engine.cfg.Queues) scheduled = scheduled || q.Schedule;
    }
  }
  if (background || keep || scheduled || windowOpened.load() == 0) return false;
  if (!pageIdle(now, engine.lastUI.load(), engine.byeAt.load())) return false;
  std::lock_guard lock(engine.mu);
  for (const auto& d : engine.dls) {
    std::lock_guard dlock(d->mu);
    if (d->Status == "downloading") return false;
    // A queued entry that is forced, or waits in a started queue, starts at the next pass.
    if (d->Status == "queued" && (d->Force || started(engine, d->QueueID))) return false;
  }
  return true;
}

void runIdleWatcher(Engine& engine, bool background, const std::atomic<int>& windowOpened) {
  while (engine.ctx.sleepFor(std::chrono::seconds(3))) {
    if (idleCheck(engine, background, windowOpened, unixNow())) {
      if (engine.quit) engine.quit();
      return;
    }
  }
}

}  // namespace quenvar
