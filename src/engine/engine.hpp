#pragma once
// Engine is the one object per process that owns the settings, the download list and all
// run-time state shared by the driver loop, the download workers and the API handlers.
//
// Locking: `mu` guards the fields marked so; each Download's own `mu` guards that record. The
// engine lock is taken before a download's lock, never while one is held, and never across
// network, disk or waits. Functions with the suffix Locked expect the caller to hold `mu`.

#include <atomic>
#include <chrono>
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
#include "config/config.hpp"
#include "config/proxy_spec.hpp"
#include "engine/add.hpp"
#include "engine/download.hpp"
#include "network/http_client.hpp"
#include "transfer/host.hpp"
#include "transfer/limiter.hpp"

namespace quenvar {

class Engine : public TransferHost {
 public:
  static constexpr size_t kMaxEvents = 60;

  // Builds the engine for the data folder `dir`: applies the settings, then loads the list.
  Engine(std::string dir, Config cfg);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Rebuilds what derives from the settings: the HTTP client for the proxy choice (the old
  // client's idle connections close; requests in flight finish on it) and the rate limits.
  void applyConfigLocked();
  // The proxy spec in force (or none) and the mode word "manual", "system" or "none".
  std::pair<std::optional<ProxySpec>, std::string> activeProxyLocked() const;

  // Adds links to the list as "queued" entries; an address already in the list (and not
  // completed) absorbs its item instead. Invalid addresses are skipped. Returns the new
  // entries in item order. Call without `mu`.
  std::vector<std::shared_ptr<Download>> Add(const std::vector<AddItem>& items, bool start,
                                             const std::string& queueID, int conns, int limitKB);

  // TransferHost: each takes `mu` itself.
  std::shared_ptr<const HttpClient> httpClient() override;
  std::string userAgent() override;
  std::string detectCategory(const std::string& name) override;
  std::string categoryDir(const std::string& category) override;
  std::string uniqueName(const std::string& dir, const std::string& name,
                         const Download* self) override;

  // Writes the list to downloads.json; takes the locks itself.
  void save();
  // Appends an event, keeping the newest kMaxEvents; must be called without `mu`.
  void emit(const std::string& type, const std::string& msg, const std::string& ref);
  // The download with exactly this ID, or null.
  std::shared_ptr<Download> get(const std::string& id);
  void markDirty() { dirty.store(1); }

  // Waits until d's worker has ended, at most `limit`; a time-out is not reported.
  void waitStopped(Download& d, std::chrono::milliseconds limit);
  // Pauses every running entry, waits up to 3 s for each worker, saves the list and cancels
  // the engine's token. Call without `mu`.
  void Shutdown();
  // The driver loop: until the engine's token is cancelled, saves the list every second tick
  // when it changed or while anything downloads.
  void Run();
  // Entries whose status is "downloading".
  int activeCount();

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
  std::deque<Event> events;  // mu; oldest first
  int64_t evSeq = 0;         // mu
  std::string clip;          // mu
  std::atomic<int> dirty{0};
  std::atomic<int64_t> lastUI{0};  // Unix seconds of the last page contact
  std::atomic<int64_t> byeAt{0};   // Unix seconds of the last goodbye
  std::string power;               // mu
  std::string proxyKey;            // mu
  std::string proxyDesc;           // mu
  int64_t sysTick = 0;             // driver task only
  std::function<void()> quit;      // set before serving
  std::function<void()> openUI;    // set before serving

 private:
  void load();
};

}  // namespace quenvar
