// "/api/action": queue operations, list-wide operations and per-download operations.

#include <algorithm>
#include <chrono>

#include "api/requests.hpp"
#include "api/server.hpp"
#include "engine/engine.hpp"

namespace quenvar {

namespace {

constexpr int kTurboConns = 32;

}  // namespace

// Only an undecodable body gives an error. An unknown operation or id is passed over by action(),
// which returns nothing, and the reply is still ok.
void Server::actionEndpoint(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  auto a = body ? decodeActionRequest(*body) : std::nullopt;
  if (!a) return textError(res, 400, "bad json");
  action(a->Op, a->IDs, a->Queue, a->Files);
  js(res, Json{{"ok", true}});
}

void Server::action(const std::string& op, const std::vector<std::string>& ids,
                    const std::string& queue, bool files) {
  if (op == "startQueue") {
    {
      std::lock_guard lock(e.mu);
      // Indexing creates the entry when the queue has none yet.
      e.running[queue] = true;
    }
    e.markDirty();
    return;
  }
  if (op == "stopQueue") {
    {
      std::lock_guard lock(e.mu);
      e.stopQueueLocked(queue);
    }
    e.markDirty();
    return;
  }
  if (op == "pauseAll") {
    // The queues are switched off and the list copied under one lock. The pauses then run without
    // e.mu, and the copied shared pointers keep the entries alive even if the list changes
    // meanwhile.
    std::vector<std::shared_ptr<Download>> copy;
    {
      std::lock_guard lock(e.mu);
      for (auto& [id, on] : e.running) on = false;
      copy = e.dls;
    }
    for (const auto& d : copy) e.pause(*d);
    return;
  }
  if (op == "clearDone") {
    {
      std::lock_guard lock(e.mu);
      // The entry's mutex is taken while e.mu is held. Code that needs both must take them in this
      // order, or two threads can deadlock.
      std::erase_if(e.dls, [](const std::shared_ptr<Download>& d) {
        std::lock_guard entry(d->mu);
        return d->Status == "completed";
      });
    }
    e.markListChanged();
    return;
  }
  // Names missing here are dropped before the loop, so a new per-download operation must be added
  // both to this list and to the chain below.
  static const std::vector<std::string> kPerDownload = {
      "up", "top", "down", "pause", "start", "turbo", "unturbo", "remove", "enqueue", "restart"};
  if (std::find(kPerDownload.begin(), kPerDownload.end(), op) == kPerDownload.end()) return;

  // Ids are handled in the order given, which matters for moves: "top" with A, then B, leaves B
  // above A.
  for (const auto& id : ids) {
    auto d = e.get(id);
    if (!d) continue;
    if (op == "up" || op == "top" || op == "down") {
      move(id, op);
    } else if (op == "pause") {
      e.pause(*d);
    } else if (op == "start") {
      e.resume(*d);
    } else if (op == "turbo" || op == "unturbo") {
      turbo(id, op == "turbo");
    } else if (op == "remove") {
      e.remove(d, files);
    } else if (op == "enqueue") {
      {
        std::lock_guard lock(d->mu);
        // Downloads in any other state, such as downloading or completed, are left as they are.
        if (d->Status == "paused" || d->Status == "error") {
          d->Status = "queued";
          d->Force = false;
        }
      }
      e.markDirty();
    } else if (op == "restart") {
      e.restart(*d);
    }
  }
}

void Server::move(const std::string& id, const std::string& op) {
  {
    std::lock_guard lock(e.mu);
    auto& dls = e.dls;
    auto it = std::find_if(dls.begin(), dls.end(), [&](const auto& d) { return d->ID == id; });
    if (it != dls.end()) {
      const auto i = static_cast<ptrdiff_t>(it - dls.begin());
      // With A, B, C, "up" on C gives i = 2 and target 1. "down" on C gives 3, which is outside
      // the list, so nothing moves.
      const ptrdiff_t target = op == "up" ? i - 1 : op == "top" ? 0 : i + 1;
      if (target >= 0 && target < static_cast<ptrdiff_t>(dls.size())) {
        auto entry = std::move(dls[i]);
        dls.erase(dls.begin() + i);
        // The target also holds after the erase: "down" on A leaves B, C, and inserting at 1 gives
        // B, A, C.
        dls.insert(dls.begin() + target, std::move(entry));
      }
    }
  }
  e.markDirty();
}

// Changes the connection count while the transfer is stopped: a running download is paused, waited
// for, changed and queued again with Force. Switching on also queues a paused or failed download;
// switching off leaves a paused one paused.
void Server::turbo(const std::string& id, bool on) {
  auto d = e.get(id);
  if (!d) return;
  std::string before;
  {
    std::lock_guard lock(d->mu);
    before = d->Status;
  }
  if (before == "completed") return;
  const bool wasDownloading = before == "downloading";
  if (wasDownloading) {
    e.pause(*d);
    e.waitStopped(*d, Engine::kStopWait);
  }
  {
    std::lock_guard lock(d->mu);
    if (on) {
      d->Conns = kTurboConns;
      d->Status = "queued";
      d->Force = true;
      d->Error.clear();
      d->Turbo = true;
    } else {
      if (wasDownloading) {
        d->Status = "queued";
        d->Force = true;
      }
      d->Turbo = false;
      d->Conns = 0;
      d->Error.clear();
      // A download that was waiting in the queue loses its Force. One that was running keeps the
      // Force set just above, so it starts again.
      if (d->Status == "queued" && !wasDownloading) d->Force = false;
    }
  }
  e.markDirty();
}

}  // namespace quenvar
