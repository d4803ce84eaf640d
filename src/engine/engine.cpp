#include "engine/engine.hpp"

#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/wide.hpp"
#include "config/data_file.hpp"
#include "engine/store.hpp"
#include "network/system_proxy.hpp"
#include "platform/desktop.hpp"
#include "transfer/execute.hpp"

namespace quenvar {

Engine::Engine(std::string dataDir, Config settings)
    : cfg(std::move(settings)), dir(std::move(dataDir)) {
  executor = [this](const CancelToken& token, Download& d) { return execute(*this, token, d); };
  if (cfg.ProxyMode == "system") adoptSystemProxyLocked(readSystemProxy());
  applyConfigLocked();
  load();
}

std::pair<std::optional<ProxySpec>, std::string> Engine::activeProxyLocked() const {
  if (cfg.ProxyMode == "manual") return {manualProxy(cfg), "manual"};
  if (cfg.ProxyMode == "system") return {sysProxy, "system"};
  return {std::nullopt, "none"};
}

Engine::SystemProxyReading Engine::readSystemProxy() {
  SystemProxyReading reading;
  {
    std::lock_guard lock(mu);
    reading.number = ++sysReadingsBegun;
  }
  reading.spec = systemProxy().spec;
  return reading;
}

bool Engine::adoptSystemProxyLocked(SystemProxyReading reading) {
  // Readings may end out of order; an older one must not replace what a newer one found.
  if (reading.number <= sysReadingAdopted) return false;
  sysReadingAdopted = reading.number;
  sysProxy = std::move(reading.spec);
  return true;
}

void Engine::applyConfigLocked() {
  auto [spec, mode] = activeProxyLocked();
  auto previous = client;
  client = std::make_shared<const HttpClient>(buildTransport(spec, cfg.CAFile));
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
  const std::string path = dir + "/downloads.json";
  std::string text;
  switch (readDataFile(path, text)) {
    case DataFileRead::missing:
      return;
    case DataFileRead::unreadable:
      keepListFile = true;
      logLine(path + " cannot be read: the list starts empty and is not saved in this run");
      return;
    case DataFileRead::ok:
      break;
  }
  auto list = decodeDownloadList(dir, text);
  if (!list) {
    const std::string aside = keepDamagedFile(path, localTime(std::chrono::system_clock::now()));
    if (aside.empty()) {
      keepListFile = true;
      logLine(path + " is damaged and cannot be kept aside: the list starts empty and is not " +
              "saved in this run");
      return;
    }
    logLine(path + " is damaged: kept as " + aside + ", the list starts empty");
    damaged.push_back(pathText(fsPath(aside).filename()));
    markDirty();  // the new list takes its place at the next check
    return;
  }
  for (auto& d : *list) {
    // A crash left it running: it was interrupted like the downloads a stop pauses.
    if (d->Status == "downloading") {
      d->Status = "paused";
      d->Interrupted = true;
    }
    if (d->Interrupted && d->Status != "paused") d->Interrupted = false;
    if (d->Interrupted && cfg.ResumeAtStart) {
      d->Status = "queued";
      d->Interrupted = false;
      running[d->QueueID] = true;
    }
    d->ensureLim();
    d->lim->SetRate(int64_t(d->LimitKB) * 1024);
  }
  dls = std::move(*list);
}

void Engine::save() {
  if (keepListFile) return;
  const auto copy = snapshot();
  std::string doc = "{\"items\":[";
  doc.reserve(copy.size() * 512);
  SecretKeyring keys(dir);
  // An entry whose part file is being written, where its text sits in `doc`, and the positions
  // that text records.
  struct Open {
    std::shared_ptr<Download> d;
    std::shared_ptr<File> file;
    size_t begin = 0, end = 0;
    std::vector<std::pair<std::shared_ptr<Segment>, int64_t>> recorded;
  };
  std::vector<Open> open;
  for (size_t i = 0; i < copy.size(); ++i) {
    const auto& d = copy[i];
    if (i > 0) doc += ',';
    std::lock_guard lock(d->mu);
    const size_t begin = doc.size();
    appendDownloadLocked(doc, keys, *d);
    if (d->file && d->file->isOpen()) {
      Open& o = open.emplace_back(Open{d, d->file, begin, doc.size(), {}});
      for (const auto& seg : d->Segments) o.recorded.emplace_back(seg, seg->Pos);
    }
  }
  doc += "]}";
  // Every position encoded above was advanced only after its bytes were written, so flushing
  // the part files now, before the list replaces the old one, puts all bytes the list claims
  // on disk. Flushing outside the record's lock keeps its transfer running meanwhile. An entry
  // whose flush fails records only what an earlier save proved durable.
  std::vector<const Open*> failed;
  for (const auto& o : open) {
    if (o.file->sync()) failed.push_back(&o);
  }
  for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
    const Open& o = **it;
    std::string entry;
    {
      std::lock_guard lock(o.d->mu);
      appendDownloadLocked(entry, keys, *o.d, /*flushed=*/false);
    }
    doc.replace(o.begin, o.end - o.begin, entry);
  }
  if (!writeFileAtomic(dir + "/downloads.json", doc, 0600)) return;
  for (const auto& o : open) {
    if (std::find(failed.begin(), failed.end(), &o) != failed.end()) continue;
    std::lock_guard lock(o.d->mu);
    for (const auto& [seg, pos] : o.recorded) seg->Saved = pos;
  }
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

int Engine::retries() {
  std::lock_guard lock(mu);
  return static_cast<int>(std::clamp<int64_t>(cfg.Retries, 0, 1000));
}

int Engine::defaultConns() {
  std::lock_guard lock(mu);
  return static_cast<int>(std::clamp<int64_t>(cfg.Conns, 1, 1000));
}

std::shared_ptr<Download> Engine::get(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = std::find_if(dls.begin(), dls.end(), [&](const auto& d) { return d->ID == id; });
  return it == dls.end() ? nullptr : *it;
}

}  // namespace quenvar
