#pragma once
// The idle watcher decides every 3 s whether an unattended process may end by itself.

#include <atomic>
#include <cstdint>

namespace quenvar {

class Engine;

// The page said goodbye more than 10 s ago and did not come back, or has not been seen for
// more than 30 minutes.
bool pageIdle(int64_t now, int64_t lastUI, int64_t byeAt);

// Runs until it calls the engine's quit hook or the engine's token is cancelled. Never ends
// a process started in the background, one kept by its settings, one with a scheduled queue,
// or one whose window was never opened (`windowOpened` still 0).
void runIdleWatcher(Engine& engine, bool background, const std::atomic<int>& windowOpened);

// One decision of the watcher, without waiting; true when the process should quit now.
bool idleCheck(Engine& engine, bool background, const std::atomic<int>& windowOpened, int64_t now);

}  // namespace quenvar
