// The desktop endpoints: links found in the clipboard, and the folder chooser.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/server.hpp"
#include "api/url_patterns.hpp"
#include "base/strings.hpp"

namespace quenvar {

namespace {

constexpr auto kClipboardWait = std::chrono::milliseconds(1500);
constexpr size_t kClipboardLinks = 300;

// One dialog at a time for the whole process.
std::mutex folderDialog;

// Where the clipboard task leaves its text; it never waits for a reader.
struct OneSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> text;
};

}  // namespace

void Server::clipboard(const ApiRequest&, ApiResponse& res) {
  auto slot = std::make_shared<OneSlot>();
  std::thread([slot, read = clipboardText] {
    std::string text = read();
    {
      std::lock_guard lock(slot->mu);
      slot->text = std::move(text);
    }
    slot->cv.notify_all();
  }).detach();
  std::string text;
  {
    std::unique_lock lock(slot->mu);
    // Too late is the same as empty; the task's text is dropped with the slot.
    if (slot->cv.wait_for(lock, kClipboardWait, [&] { return slot->text.has_value(); })) {
      text = *slot->text;
    }
  }
  auto urls = extractURLs(trimSpace(text));
  if (urls.size() > kClipboardLinks) urls.resize(kClipboardLinks);
  js(res, Json{{"urls", urls.empty() ? Json(nullptr) : Json(urls)}});
}

void Server::browse(const ApiRequest& req, ApiResponse& res) {
  std::string start;
  if (auto body = readJSON(req); body && body->is_object()) {
    JsonReader r(*body);
    r.read("start", start);
    if (!r.ok()) start.clear();
  }
  std::unique_lock lock(folderDialog, std::try_to_lock);
  if (!lock.owns_lock()) return js(res, Json{{"busy", true}, {"path", ""}});
  js(res, Json{{"path", pickFolder(start)}});
}

}  // namespace quenvar
