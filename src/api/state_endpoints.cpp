// State and control: the page's poll, the settings, good-bye, dismiss, power cancel, the
// window and quit.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "api/requests.hpp"
#include "api/server.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "config/proxy_spec.hpp"
#include "engine/engine.hpp"
#include "engine/view.hpp"
#include "platform/desktop.hpp"

namespace quenvar {

namespace {

int64_t clampInt(int64_t v, int64_t lo, int64_t hi) {
  return std::min(std::max(v, lo), hi);
}

// The event cursor: a decimal integer, else 0.
int64_t eventCursor(const ApiRequest& req) {
  std::string text;
  if (!req.queryParam("ev", text)) return 0;
  int64_t value = 0;
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return value;
}

}  // namespace

void Server::state(const ApiRequest& req, ApiResponse& res) {
  e.lastUI.store(unixNow());
  const int64_t cursor = eventCursor(req);

  std::vector<std::shared_ptr<Download>> dls;
  Config cfg;
  OrderedJson events = OrderedJson::array();
  std::string clip, power, proxyDesc, batch = "null";
  int64_t evSeq = 0;
  Json running = Json::object();
  Json damaged = Json::array();
  {
    std::lock_guard lock(e.mu);
    dls = e.dls;
    cfg = e.cfg;
    for (const auto& ev : e.events) {
      if (ev.ID <= cursor) continue;
      events.push_back({{"id", ev.ID}, {"type", ev.Type}, {"msg", ev.Msg}, {"ref", ev.Ref}});
    }
    clip = e.clip;
    if (e.batch) batch = dumpJSON(toJSON(*e.batch));
    power = e.power;
    evSeq = e.evSeq;
    proxyDesc = e.proxyDesc;
    for (const auto& [id, on] : e.running) running[id] = on;
    for (const auto& name : e.damaged) damaged.push_back(name);
  }
  cfg.Token.clear();
  // The stored password never leaves the process; "/api/config" keeps it when sent back empty.
  cfg.ProxyPass.clear();

  std::string out;
  out.reserve(4096 + dls.size() * 768);
  out += "{\"batch\":";
  out += batch;
  out += ",\"build\":";
  appendJSONString(out, kBuild);
  out += ",\"clip\":";
  appendJSONString(out, clip);
  out += ",\"config\":";
  out += dumpJSON(toJSON(cfg));
  out += ",\"damaged\":";
  out += dumpJSON(damaged);
  out += ",\"downloads\":[";
  int64_t speed = 0;
  Json interrupted = Json::array();
  for (size_t i = 0; i < dls.size(); ++i) {
    if (i > 0) out += ',';
    View v = viewOf(*dls[i]);
    speed += v.Speed;
    if (v.Interrupted) interrupted.push_back(v.ID);
    appendJSON(out, v);
  }
  out += "],\"evSeq\":";
  out += std::to_string(evSeq);
  out += ",\"events\":";
  out += events.empty() ? "null" : dumpJSON(events);
  out += ",\"extDirs\":";
  out += dumpJSON(extensionFolders(programDir));
  // Downloads the last stop or crash interrupted, until they start again or the notice goes;
  // the key is left out when there are none.
  if (!interrupted.empty()) {
    out += ",\"interrupted\":";
    out += dumpJSON(interrupted);
  }
  out += ",\"power\":";
  appendJSONString(out, power);
  out += ",\"proxy\":";
  appendJSONString(out, proxyDesc);
  out += ",\"running\":";
  out += dumpJSON(running);
  out += ",\"speed\":";
  out += std::to_string(speed);
  out += ",\"version\":";
  appendJSONString(out, kVersion);
  out += '}';
  jsRaw(res, std::move(out));
}

void Server::config(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  std::optional<Config> decoded = body ? decodeConfig(*body) : std::nullopt;
  if (!decoded) return textError(res, 400, "bad json");
  if (auto bad = headerValueError({{"userAgent", decoded->UserAgent}}); !bad.empty()) {
    return textError(res, 400, bad);
  }
  Config c = std::move(*decoded);
  // Read before the lock (any mode but these two becomes "system" below): the desktop's tools
  // may take seconds, and the engine answers meanwhile.
  std::optional<Engine::SystemProxyReading> system;
  if (c.ProxyMode != "manual" && c.ProxyMode != "none") system = e.readSystemProxy();
  {
    std::lock_guard lock(e.mu);
    const Config& cur = e.cfg;
    c.Token = cur.Token;
    if (c.ProxyMode != "manual" && c.ProxyMode != "system" && c.ProxyMode != "none") {
      c.ProxyMode = "system";
    }
    c.ProxyType = normProxyType(c.ProxyType);
    c.ProxyHost = std::string(trimSpace(c.ProxyHost));
    if (c.ProxyPort < 0 || c.ProxyPort > 65535) c.ProxyPort = 0;
    // The page never receives the password; an empty one for the same user keeps it.
    if (c.ProxyPass.empty() && c.ProxyUser == cur.ProxyUser) c.ProxyPass = cur.ProxyPass;
    c.Proxy.clear();
    if (c.BaseDir.empty()) c.BaseDir = cur.BaseDir;
    c.MaxConcurrent = clampInt(c.MaxConcurrent, 1, 20);
    c.Conns = clampInt(c.Conns, 1, 32);
    c.Retries = clampInt(c.Retries, 0, 30);
    if (c.SpeedLimitKB < 0) c.SpeedLimitKB = 0;
    if (!c.Categories || c.Categories->empty()) c.Categories = cur.Categories;
    if (!c.Queues || c.Queues->empty()) c.Queues = cur.Queues;
    if (c.Queues) {
      for (auto& q : *c.Queues) {
        if (q.ID.empty()) q.ID = randID(6);
        if (q.MaxParallel <= 0) q.MaxParallel = 3;
      }
    }
    e.cfg = std::move(c);
    if (system) e.adoptSystemProxyLocked(std::move(*system));
    e.applyConfigLocked();
    saveConfig(e.dir, e.cfg);
  }
  e.wake();  // a raised limit may free slots
  js(res, Json{{"ok", true}});
}

void Server::bye(const ApiRequest&, ApiResponse& res) {
  e.byeAt.store(unixNow());
  js(res, Json{{"ok", true}});
}

void Server::dismiss(const ApiRequest& req, ApiResponse& res) {
  // {"what": "interrupted"} dismisses only the notice of interrupted downloads; anything else
  // every notice.
  auto body = readJSON(req);
  const bool onlyInterrupted =
      body && body->is_object() && body->value("what", Json()) == Json("interrupted");
  std::vector<std::shared_ptr<Download>> dls;
  {
    std::lock_guard lock(e.mu);
    if (!onlyInterrupted) {
      e.clip.clear();
      e.batch.reset();
      e.damaged.clear();
    }
    dls = e.dls;
  }
  bool changed = false;
  for (const auto& d : dls) {
    std::lock_guard lock(d->mu);
    changed = changed || d->Interrupted;
    d->Interrupted = false;
  }
  if (changed) e.markDirty();
  js(res, Json{{"ok", true}});
}

void Server::powerCancel(const ApiRequest&, ApiResponse& res) {
  e.cancelPower();
  js(res, Json{{"ok", true}});
}

void Server::openUI(const ApiRequest&, ApiResponse& res) {
  if (e.openUI) e.openUI();
  js(res, Json{{"ok", true}});
}

void Server::quit(const ApiRequest&, ApiResponse& res) {
  js(res, Json{{"ok", true}});
  // Later than the reply: the caller learns that the request was taken before the process
  // begins to stop.
  if (auto hook = e.quit) {
    std::thread([hook] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      hook();
    }).detach();
  }
}

}  // namespace quenvar
