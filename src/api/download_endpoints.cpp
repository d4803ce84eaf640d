// Download endpoints: add, probe, expand, properties, open and change of URL.

#include <chrono>
#include <filesystem>

#include "api/link_lines.hpp"
#include "api/requests.hpp"
#include "api/server.hpp"
#include "api/url_patterns.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "network/url.hpp"
#include "transfer/probe.hpp"

namespace quenvar {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(20);

const Json kOK = Json{{"ok", true}};

}  // namespace

// Malformed JSON and bad header values answer 400, while an item refused by checkItems answers
// with an "error" field and the default status. An empty list reports 0 added without calling the
// engine.
void Server::add(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  auto decoded = body ? decodeAddRequest(*body) : std::nullopt;
  if (!decoded) return textError(res, 400, "bad json");
  if (auto bad = headerValueError(decoded->Items); !bad.empty()) return textError(res, 400, bad);
  if (Error err = checkItems(decoded->Items)) return js(res, Json{{"error", err.message()}});
  size_t added = 0;
  if (!decoded->Items.empty()) {
    added =
        e.Add(decoded->Items, decoded->Start, decoded->QueueID, decoded->Conns, decoded->LimitKB)
            .size();
  }
  js(res, Json{{"added", added}});
}

void Server::probe(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  auto item = body ? decodeAddItem(*body) : std::nullopt;
  if (!item) return textError(res, 400, "bad json");
  if (auto bad = headerValueError({*item}); !bad.empty()) return textError(res, 400, bad);
  // A stand-in that never joins the list.
  Download d;
  d.User = item->User;
  d.Pass = item->Pass;
  // The login fields are filled in first because this call works on them along with the URL.
  d.URL = takeCredentials(std::string(trimSpace(item->URL)), d.User, d.Pass);
  d.Referer = item->Referer;
  d.Cookie = item->Cookie;
  d.UserAgent = item->UserAgent;
  d.ensureLim();
  ProbeInfo info;
  // The qualifier is needed: inside a member function, plain probe would find Server::probe. The
  // time limit is derived from the engine's own context.
  if (Error err = quenvar::probe(e, e.ctx.withTimeout(kProbeLimit), d, info)) {
    return js(res, Json{{"error", visibleControls(err.message())}});
  }
  js(res, toJSON(info));
}

void Server::expand(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  auto text = body ? decodeExpandRequest(*body) : std::nullopt;
  if (!text) return textError(res, 400, "bad json");
  // {"lines": true} reads the text as the add dialog's lines and names those it cannot add.
  if (body->is_object() && body->value("lines", Json()) == Json(true)) {
    LinkLines read = readLinkLines(*text);
    Json rejected = Json::array();
    for (const auto& r : read.rejected)
      rejected.push_back({{"line", r.line}, {"reason", r.reason}});
    return js(res, Json{{"urls", read.urls.empty() ? Json(nullptr) : Json(read.urls)},
                        {"rejected", rejected}});
  }
  auto urls = extractURLs(*text);
  js(res, Json{{"urls", urls.empty() ? Json(nullptr) : Json(urls)}});
}

// Absent and empty fields differ here. Without User the stored login stays, and an empty User also
// clears the password. An empty Pass, Cookie or Queue keeps the stored value, but Referer is
// overwritten even when empty.
void Server::props(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  auto p = body ? decodePropsRequest(*body) : std::nullopt;
  if (!p) return textError(res, 400, "bad json");
  if (auto bad = headerValueError({{"referer", p->Referer}, {"cookie", p->Cookie}}); !bad.empty()) {
    return textError(res, 400, bad);
  }
  auto d = e.get(p->ID);
  if (!d) return js(res, kOK);
  bool newURL = false, newLogin = false, failed = false;
  {
    std::lock_guard lock(d->mu);
    if (p->User) {
      // Compared before the fields are overwritten. The same user with an empty Pass is no new
      // login; the same user with a different, non-empty Pass is.
      newLogin =
          *p->User != d->User || (!p->User->empty() && !p->Pass.empty() && p->Pass != d->Pass);
      d->User = *p->User;
      if (p->User->empty()) {
        d->Pass.clear();
      } else if (!p->Pass.empty()) {
        d->Pass = p->Pass;
      }
    }
    // Read before the URL change below, which can turn "error" into "paused" and would hide the
    // failure from the resume at the end.
    failed = d->Status == "error";
    const std::string url = takeCredentials(std::string(trimSpace(p->URL)), d->User, d->Pass);
    if (!url.empty() && url != d->URL) {
      d->URL = url;
      newURL = true;
      if (d->Status == "error") d->Status = "paused";
    }
    d->Referer = p->Referer;
    if (!p->Cookie.empty()) d->Cookie = p->Cookie;
    // The 32 equals kTurboConns in actions.cpp, and the two must change together. Any other count
    // ends turbo mode.
    if (d->Turbo && p->Conns != 32) d->Turbo = false;
    d->Conns = p->Conns;
    d->LimitKB = p->LimitKB;
    if (!p->Queue.empty()) d->QueueID = p->Queue;
    d->ensureLim();
    // ensureLim() comes first because lim is dereferenced here. The cast makes the product 64 bits
    // wide; a limit of 500 becomes 512000 bytes.
    d->lim->SetRate(int64_t(p->LimitKB) * 1024);
  }
  if (newURL || newLogin) {
    e.markListChanged();
  } else {
    e.markDirty();
  }
  // A download that failed, typically for want of this login, goes on where it stopped.
  if (newLogin && failed) e.resume(*d);
  js(res, kOK);
}

void Server::open(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  auto o = body ? decodeOpenRequest(*body) : std::nullopt;
  if (!o) return textError(res, 400, "bad json");
  auto d = e.get(o->ID);
  if (!d) return textError(res, 404, "404 page not found");
  std::string dir, target;
  bool completed = false;
  {
    // The paths are copied under the lock, and the file system and desktop calls follow after its
    // release.
    std::lock_guard lock(d->mu);
    dir = d->Dir;
    completed = d->Status == "completed";
    target = completed ? d->finalPath() : d->partPath();
  }
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be checked counts as missing.
  const bool exists = std::filesystem::exists(fsPath(target), ec);
  if (o->Folder) {
    if (exists) {
      // For an unfinished download the target is its partial file, so that is what gets shown.
      revealFile(target);
    } else {
      openPath(dir);
    }
    return js(res, kOK);
  }
  if (!exists || !completed) return js(res, Json{{"error", "missing"}});
  openPath(target);
  js(res, kOK);
}

void Server::url(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  auto u = body ? decodeURLChangeRequest(*body) : std::nullopt;
  if (!u) return textError(res, 400, "bad json");
  const std::string url(trimSpace(u->URL));
  auto d = e.get(u->ID);
  auto parsed = parseURL(url);
  if (!d || !parsed || (parsed->scheme != "http" && parsed->scheme != "https") ||
      parsed->host.empty()) {
    // An unknown id and an unusable link share this answer. The || chain tests parsed before
    // reading its fields.
    return js(res, Json{{"error", "invalid"}});
  }
  std::string status;
  {
    std::lock_guard lock(d->mu);
    status = d->Status;
  }
  if (status == "completed") return js(res, Json{{"error", "completed"}});
  // A running transfer is stopped before its URL and validators are changed.
  if (status == "downloading") {
    e.pause(*d);
    e.waitStopped(*d, Engine::kStopWait);
  }
  {
    std::lock_guard lock(d->mu);
    d->URL = takeCredentials(url, d->User, d->Pass);
    // What was learned by probing, and the ETag and LastMod values, described the old URL's
    // answer, so they are dropped.
    d->Probed = false;
    d->AutoName = false;
    d->ETag.clear();
    d->LastMod.clear();
    d->Error.clear();
    // A failed or queued download becomes paused, which leaves it to the request's Resume flag
    // whether it goes on now.
    if (d->Status == "error" || d->Status == "queued") {
      d->Status = "paused";
      d->Force = false;
    }
  }
  if (u->Resume) e.resume(*d);
  e.markListChanged();
  js(res, kOK);
}

}  // namespace quenvar
