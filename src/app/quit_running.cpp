#include "app/quit_running.hpp"

#include <chrono>
#include <string>

#include "app/announce.hpp"
#include "app/instance.hpp"
#include "base/json.hpp"
#include "base/local_port.hpp"
#include "base/log.hpp"
#include "config/data_file.hpp"
#include "platform/desktop.hpp"
#include "platform/listener.hpp"

namespace quenvar {

namespace {

// The running instance's shutdown is bounded as for a replacement: 30 × 400 ms.
constexpr std::chrono::milliseconds kEndLimit{12000};
// How long a program that serves may take to make its quit window (Windows).
constexpr std::chrono::milliseconds kWindowLimit{10000};

// The API token from the settings file, read as it stands: this process changes nothing there.
std::string tokenOf(const std::string& dir) {
  std::string text;
  if (readDataFile(dir + "/config.json", text) != DataFileRead::ok) return "";
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return "";
  auto token = doc->find("token");
  return token != doc->end() && token->is_string() ? token->get<std::string>() : "";
}

}  // namespace

int quitRunningInstance() {
  PortListener listener(kPort);
  if (!listener.found()) {
    announceNothingToQuit();
    return 0;
  }
  const std::string dir = configDir();
  openLogFile(dir + "/dravik.log", [](const std::string& path, const char* mode) {
    return openStream(path, mode, 0600);
  });
  const std::string token = tokenOf(dir);
  std::string failure;
  if (token.empty()) {
    failure = "no token in " + dir + "/config.json to ask it with";
  } else {
    AddressHolder holder;
    std::string error;
    if (!askToQuit(token, holder, kInstanceAddress, &error)) {
      if (holder.foreign && !holder.why.empty())
        error += " (its user cannot be told: " + holder.why + ")";
      failure = "asking it to quit failed: " + error;
    }
  }
  if (!failure.empty()) {
    if (!listener.askToClose(kWindowLimit)) {
      announceStillRunning(failure);
      return 1;
    }
    logLine("asked the running instance to quit through its window: " + failure);
  }
  if (!listener.waitGone(kEndLimit)) {
    announceStillRunning("asked to quit, it did not end within 12 s");
    return 1;
  }
  announceQuit();
  return 0;
}

}  // namespace quenvar
