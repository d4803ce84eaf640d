// Adding downloads and the naming rules shared with the transfer.

#include <chrono>
#include <filesystem>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "network/url.hpp"
#include "platform/desktop.hpp"
#include "transfer/naming.hpp"

namespace quenvar {

// The first category in settings order with a matching extension wins. Case is ignored and a
// pattern may carry a leading dot: the extension "MP4" matches both "mp4" and ".mp4". Without an
// extension or a match the answer is "General". Takes `mu`, so the caller must not hold it.
std::string Engine::detectCategory(const std::string& name) {
  size_t dot = extensionDot(name);
  if (dot == std::string::npos) return "General";
  const std::string ext = name.substr(dot + 1);
  std::lock_guard lock(mu);
  if (!cfg.Categories) return "General";
  for (const auto& cat : *cfg.Categories) {
    if (!cat.Exts) continue;
    for (const auto& pattern : *cat.Exts) {
      std::string_view p = pattern;
      if (!p.empty() && p.front() == '.') p.remove_prefix(1);
      if (equalFold(p, ext)) return cat.Name;
    }
  }
  return "General";
}

std::string Engine::categoryDir(const std::string& category) {
  std::lock_guard lock(mu);
  if (cfg.Categories) {
    for (const auto& cat : *cfg.Categories) {
      if (cat.Name == category) {
        if (!cat.Dir.empty()) return cat.Dir;
        // The first category of that name decides; without a folder of its own it gets BaseDir, as
        // an unknown category does.
        break;
      }
    }
  }
  return cfg.BaseDir;
}

std::string Engine::uniqueName(const std::string& dir, const std::string& name,
                               const Download* self) {
  return freeName(dir, name, self, true);
}

// Tries the name itself, then numbers put before the extension: with "a.zip" and "a (1).zip" taken
// the result is "a (2).zip". `self` is left out of the list check only; files on disk count
// whoever owns them.
std::string Engine::freeName(const std::string& dir, const std::string& name, const Download* self,
                             bool failedHold) {
  size_t dot = extensionDot(name);
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // A name is taken when it, or its part file, is used: on disk, or as the final name, part
  // name or stream work folder of another entry in the folder. A finished file whose name
  // ends in ".part" is thus never opened as the part file of a later download. A failed entry
  // whose data is gone need not keep its name from a new download: it moves aside instead.
  const auto hasData = [](const Download& d) {
    return pathTaken(d.partPath()) || pathTaken(d.finalPath()) ||
           (d.Kind == "hls" && pathTaken(joinPath(d.Dir, d.ID + ".hls")));
  };
  auto taken = [&](const std::string& candidate) {
    const std::string part = candidate + ".part";
    if (pathTaken(joinPath(dir, candidate)) || pathTaken(joinPath(dir, part))) {
      return true;
    }
    std::lock_guard lock(mu);
    for (const auto& d : dls) {
      if (d.get() == self) continue;
      std::lock_guard dlock(d->mu);
      if (!equalFold(d->Dir, dir)) continue;
      if (!failedHold && d->Status == "error" && !hasData(*d)) continue;
      // A listed "a.zip" blocks the candidate "a.zip.part", and a listed "a.zip.part" blocks
      // "a.zip".
      const std::string used[] = {d->FileName, d->FileName + ".part",
                                  d->Kind == "hls" ? d->ID + ".hls" : std::string()};
      for (const auto& u : used) {
        if (!u.empty() && (equalFold(u, candidate) || equalFold(u, part))) return true;
      }
    }
    return false;
  };
  std::string candidate = name;
  for (int n = 1; taken(candidate); ++n) {
    candidate = base + " (" + std::to_string(n) + ")" + ext;
  }
  return candidate;
}

// Call once `d` is in the list: uniqueName then finds the shared name taken and gives a failed
// "a.zip" the name "a (1).zip". The entries are collected first and renamed after `mu` is
// released, because uniqueName locks it itself.
void Engine::moveFailedAside(const Download& d) {
  std::string dir, name;
  {
    std::lock_guard lock(d.mu);
    dir = d.Dir;
    name = d.FileName;
  }
  std::vector<std::shared_ptr<Download>> failed;
  {
    std::lock_guard lock(mu);
    for (const auto& other : dls) {
      if (other.get() == &d) continue;
      std::lock_guard dlock(other->mu);
      if (other->Status == "error" && equalFold(other->Dir, dir) &&
          equalFold(other->FileName, name)) {
        failed.push_back(other);
      }
    }
  }
  for (const auto& other : failed) {
    std::string moved = uniqueName(dir, name, other.get());
    std::lock_guard lock(other->mu);
    // The entry was unlocked meanwhile; one that is no longer failed keeps its name.
    if (other->Status == "error") other->FileName = moved;
  }
}

std::vector<std::shared_ptr<Download>> Engine::Add(const std::vector<AddItem>& items, bool start,
                                                   const std::string& queueID, int conns,
                                                   int limitKB) {
  std::vector<std::shared_ptr<Download>> added;
  for (const auto& item : items) {
    // A password in the link would be stored and shown in the clear; it moves to the entry's
    // protected credentials.
    std::string user = item.User, pass = item.Pass;
    const std::string url = takeCredentials(std::string(trimSpace(item.URL)), user, pass);
    auto parts = parseURL(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) continue;

    // An unfinished entry with the same address stands in for the item, whose other fields are
    // dropped. With `start` it is queued again unless it is downloading. Earlier new entries of
    // this call are already in the list, so a link repeated in `items` is absorbed too.
    bool absorbed = false;
    if (!item.Again) {
      std::lock_guard lock(mu);
      for (const auto& d : dls) {
        std::lock_guard dlock(d->mu);
        if (d->URL != url || d->Status == "completed") continue;
        if (start && d->Status != "downloading") {
          d->Status = "queued";
          running[d->QueueID] = true;
        }
        absorbed = true;
        break;
      }
    }
    if (absorbed) continue;

    auto d = std::make_shared<Download>();
    d->ID = randID(10);
    d->Added = unixNow();
    d->URL = url;
    d->Referer = item.Referer;
    d->Cookie = item.Cookie;
    d->UserAgent = item.UserAgent;
    d->User = user;
    d->Pass = pass;
    d->Checksum = std::string(trimSpace(item.Checksum));
    d->Size = item.Size;
    d->Resumable = item.Resumable;
    d->Probed = item.Probed;
    d->Kind = item.Kind;
    d->Conns = conns;
    d->LimitKB = limitKB;
    if (d->Kind.empty()) {
      // Lower-cased for the comparison only, so "/live/Index.M3U8" counts as "hls" too.
      const std::string path = toLowerASCII(parts->path);
      d->Kind = endsWith(path, ".m3u8") || endsWith(path, ".m3u") ? "hls" : "http";
    }
    d->QueueID = queueID;
    if (d->QueueID.empty()) {
      std::lock_guard lock(mu);
      if (cfg.Queues && !cfg.Queues->empty()) d->QueueID = cfg.Queues->front().ID;
    }
    std::string name;
    if (!item.FileName.empty()) {
      name = sanitizeName(item.FileName);
    } else {
      name = fileNameFromURL(url);
      d->AutoName = true;
    }
    // For a stream, ".ts" replaces the playlist's extension: "index.m3u8" becomes "index.ts",
    // while a given "film.mkv" stays. This precedes detectCategory, which goes by the final
    // extension.
    if (d->Kind == "hls" && (endsWith(toLowerASCII(name), ".m3u8") || item.FileName.empty())) {
      if (endsWith(name, ".m3u8")) name.resize(name.size() - 5);
      if (endsWith(name, ".m3u")) name.resize(name.size() - 4);
      name += ".ts";
    }
    if (item.Category.empty() || item.Category == "auto") {
      d->Category = detectCategory(name);
      d->AutoCat = true;
    } else {
      d->Category = item.Category;
    }
    d->Dir = item.Dir.empty() ? categoryDir(d->Category) : item.Dir;
    // The false lets the new entry take the name of a failed one without data, which
    // moveFailedAside renames below.
    d->FileName = freeName(d->Dir, name, nullptr, false);
    d->ensureLim();
    // Widened before multiplying: 4000000 KB gives 4096000000, more than a 32-bit int holds.
    d->lim->SetRate(int64_t(limitKB) * 1024);
    d->Status = "queued";
    {
      std::lock_guard lock(mu);
      // Until this push no other thread can reach `d`, so its fields are set above without its
      // lock.
      dls.push_back(d);
      if (start) running[d->QueueID] = true;
    }
    moveFailedAside(*d);
    added.push_back(d);
  }
  // Once for the whole call, so many links ask for one prompt save; it also wakes the driver for
  // entries that were only queued again.
  markListChanged();
  return added;
}

}  // namespace quenvar
