#include "app/idle_watcher.hpp"

#include <chrono>
#include <vector>

#include "base/time.hpp"
#include "engine/engine.hpp"

namespace quenvar {

bool pageIdle(int64_t now, int64_t lastUI, int64_t byeAt) {
  return (byeAt > lastUI && now - byeAt > 10) || now - lastUI > 1800;
}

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
    if (d->Status == "downloading" || (d->Status == "queued" && d->Force)) return false;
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
