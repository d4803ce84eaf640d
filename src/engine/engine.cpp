#include "engine/engine.hpp"

#include <algorithm>

#include "base/wide.hpp"
#include "engine/store.hpp"
#include "platform/desktop.hpp"

namespace quenvar {

Engine::Engine(std::string dataDir, Config settings)
    : cfg(std::move(settings)), dir(std::move(dataDir)) {
  applyConfigLocked();
  load();
}

std::pair<std::optional<ProxySpec>, std::string> Engine::activeProxyLocked() const {
  if (cfg.ProxyMode == "manual") return {manualProxy(cfg), "manual"};
  // The desktop's proxy setting is not read yet: system mode connects directly.
  if (cfg.ProxyMode == "system") return {std::nullopt, "system"};
  return {std::nullopt, "none"};
}

void Engine::applyConfigLocked() {
  auto [spec, mode] = activeProxyLocked();
  auto previous = client;
  client = std::make_shared<const HttpClient>(buildTransport(spec));
  if (previous) previous->transport()->closeIdleConnections();
  proxyKey = specKey(spec);
  proxyDesc = describeProxy(spec, mode);
  // The setting has no upper bound; a hand-edited value must not overflow.
  global->SetRate(clampToInt64(Wide(cfg.SpeedLimitKB) * 1024));
  for (const auto& d : dls) {
    std::lock_guard lock(d->mu);
    d->ensureLim();
    d->lim->SetRate(int64_t(d->LimitKB) * 1024);
  }
}

void Engine::load() {
  std::string text;
  if (!readFile(dir + "/downloads.json", text)) return;
  auto list = decodeDownloadList(dir, text);
  if (!list) return;
  for (auto& d : *list) {
    if (d->Status == "downloading") d->Status = "paused";
    d->ensureLim();
    d->lim->SetRate(int64_t(d->LimitKB) * 1024);
  }
  dls = std::move(*list);
}

void Engine::save() {
  std::vector<std::shared_ptr<Download>> copy;
  {
    std::lock_guard lock(mu);
    copy = dls;
  }
  std::string doc = "{\"items\":[";
  bool first = true;
  for (const auto& d : copy) {
    std::string item;
    {
      std::lock_guard lock(d->mu);
      // Positions are saved only after the bytes they claim are on disk.
      if (d->file && d->file->isOpen()) d->file->sync();
      item = dumpJSON(encodeDownloadLocked(dir, *d));
    }
    if (!first) doc += ',';
    doc += item;
    first = false;
  }
  doc += "]}";
  writeFileAtomic(dir + "/downloads.json", doc, 0600);
}

void Engine::emit(const std::string& type, const std::string& msg, const std::string& ref) {
  std::lock_guard lock(mu);
  evSeq += 1;
  events.push_back(Event{evSeq, type, msg, ref});
  while (events.size() > kMaxEvents) events.pop_front();
}

std::shared_ptr<const HttpClient> Engine::httpClient() {
  std::lock_guard lock(mu);
  return client;
}

std::string Engine::userAgent() {
  std::lock_guard lock(mu);
  return cfg.UserAgent;
}

std::shared_ptr<Download> Engine::get(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = std::find_if(dls.begin(), dls.end(), [&](const auto& d) { return d->ID == id; });
  return it == dls.end() ? nullptr : *it;
}

void Engine::waitStopped(Download& d, std::chrono::milliseconds limit) {
  std::shared_ptr<Done> done;
  {
    std::lock_guard lock(d.mu);
    done = d.done;
  }
  if (done) done->waitFor(limit);
}

void Engine::Shutdown() {
  std::vector<std::shared_ptr<Download>> copy;
  {
    std::lock_guard lock(mu);
    copy = dls;
  }
  for (const auto& d : copy) {
    std::lock_guard lock(d->mu);
    if (d->Status == "downloading") d->Status = "paused";
    if (d->cancel) d->cancel();
  }
  for (const auto& d : copy) waitStopped(*d, std::chrono::seconds(3));
  save();
  ctx.cancel();
}

int Engine::activeCount() {
  std::vector<std::shared_ptr<Download>> copy;
  {
    std::lock_guard lock(mu);
    copy = dls;
  }
  int n = 0;
  for (const auto& d : copy) {
    std::lock_guard lock(d->mu);
    if (d->Status == "downloading") ++n;
  }
  return n;
}

void Engine::Run() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  for (int64_t ticks = 1;; ++ticks) {
    next += std::chrono::seconds(1);
    if (!ctx.sleepFor(next - Clock::now())) return;
    if (ticks % 2 == 0 && (dirty.exchange(0) == 1 || activeCount() > 0)) save();
  }
}

}  // namespace quenvar
