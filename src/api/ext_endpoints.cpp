// The browser extension's endpoints: ping, add one download, offer a batch of links.

#include <filesystem>

#include "api/requests.hpp"
#include "api/server.hpp"
#include "base/path.hpp"
#include "engine/engine.hpp"

namespace quenvar {

// Gives both folders or null: a program directory with just one of them counts as having none. The
// error_code overloads make an unreadable path a plain "no" instead of an exception.
Json extensionFolders(const std::string& programDir) {
  if (programDir.empty()) return nullptr;
  const std::string chrome = joinPath(programDir, "extension");
  const std::string firefox = joinPath(programDir, "extension-firefox");
  std::error_code ec;
  if (!std::filesystem::is_directory(fsPath(chrome), ec) ||
      !std::filesystem::is_directory(fsPath(firefox), ec)) {
    return nullptr;
  }
  return Json{{"chrome", chrome}, {"firefox", firefox}};
}

void Server::extPing(const ApiRequest&, ApiResponse& res) {
  bool intercept = false;
  {
    // Only the flag is copied under the lock; the reply is built after it is released.
    std::lock_guard lock(e.mu);
    intercept = e.cfg.ExtIntercept;
  }
  js(res, Json{{"ok", true}, {"api", 1}, {"intercept", intercept}, {"version", kVersion}});
}

void Server::extAdd(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  auto item = body ? decodeAddItem(*body) : std::nullopt;
  if (!item) return textError(res, 400, "bad json");
  if (auto bad = headerValueError({*item}); !bad.empty()) return textError(res, 400, bad);
  if (Error err = checkItems({*item})) return js(res, Json{{"error", err.message()}});
  // Any extension may call this route without the token, so it never picks the folder: the
  // category's folder applies, and nothing lands outside the download folders.
  item->Dir.clear();
  auto added = e.Add({*item}, /*start=*/true, /*queueID=*/"", /*conns=*/0, /*limitKB=*/0);
  // The engine may return nothing added. Then no event is sent, but the reply is still ok.
  if (!added.empty()) {
    std::string name, id;
    {
      // Name and id are copied under the entry's lock, so emit runs without it. For a.zip the
      // message is "added:a.zip".
      std::lock_guard lock(added.front()->mu);
      name = added.front()->FileName;
      id = added.front()->ID;
    }
    e.emit("info", "added:" + name, id);
  }
  js(res, Json{{"ok", true}});
}

// Nothing is downloaded here: the links are checked, left in the engine's batch slot, and the UI
// is opened if a callback is set. Exactly kMaxBatchLinks links still pass; one more answers 413.
void Server::extBatch(const ApiRequest& req, ApiResponse& res) {
  auto body = readJSON(req);
  auto batch = body ? decodePendingBatch(*body) : std::nullopt;
  if (!batch || batch->URLs.empty()) return textError(res, 400, "bad json");
  if (batch->URLs.size() > kMaxBatchLinks) {
    return textError(res, 413,
                     "too many links: a batch holds at most " + std::to_string(kMaxBatchLinks));
  }
  if (auto bad = headerValueError(
          {{"referer", batch->Referer}, {"cookie", batch->Cookie}, {"ua", batch->UserAgent}});
      !bad.empty()) {
    return textError(res, 400, bad);
  }
  {
    std::lock_guard lock(e.mu);
    // There is one slot, so a newer batch replaces an earlier one. The batch is moved from and
    // must not be read afterwards.
    e.batch = std::move(*batch);
  }
  if (e.openUI) e.openUI();
  js(res, Json{{"ok", true}});
}

}  // namespace quenvar
