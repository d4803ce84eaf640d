// Process entry: one instance per user serves 127.0.0.1:6874; it runs until asked to quit.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/http_server.hpp"
#include "api/server.hpp"
#include "app/announce.hpp"
#include "app/args.hpp"
#include "app/idle_watcher.hpp"
#include "app/instance.hpp"
#include "app/quit_queue.hpp"
#include "app/quit_running.hpp"
#include "base/local_port.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/desktop.hpp"
#include "platform/memory.hpp"

using namespace quenvar;

namespace {
constexpr uint64_t kLogLimit = 5 << 20;  // bytes; past it at start the log keeps its newer half
}  // namespace

int main(int argc, char** argv) {
  const Args args = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (args.quit) return quitRunningInstance();
  returnLargeBlocksWhenFreed();
  // Never freed: the signal thread may put into it until the process has ended.
  auto& quitQueue = *new QuitQueue;
  // Before any thread starts, so that every thread leaves these signals to the signal thread.
  onQuitSignal([&quitQueue] { quitQueue.put(); });

  const std::string dir = configDir();
  openLogFile(dir + "/dravik.log", [](const std::string& path, const char* mode) {
    return openStream(path, mode, 0600);
  });

  std::string keptSettings;  // a damaged settings file, kept aside
  Config settings = loadConfig(dir, &keptSettings);

  auto http = HttpServer::listen(kPort);
  std::string oldBuild;
  AddressHolder holder;
  if (!http && replaceStale(settings.Token, holder, kInstanceAddress, &oldBuild)) {
    // The old instance saves its list and closes its server first.
    for (int i = 0; i < 30 && !http; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      http = HttpServer::listen(kPort);
    }
  }
  if (!http) {
    if (!holder.foreign && handOver(settings.Token, args.links, args.background, holder)) {
      announceHandOver(args.links.size(), args.background);
    }
    if (holder.foreign) announceForeignHolder(holder.why);
    return 0;
  }
  // Only the serving process trims the log: one that hands over ends at once.
  boundLogFile(kLogLimit);
  if (!oldBuild.empty()) announceReplaced(oldBuild);
  announceStart(settings.BaseDir);

  Engine engine(dir, std::move(settings));
  // Shown on the page, which sees no event of the start-up.
  if (!keptSettings.empty()) engine.damaged.insert(engine.damaged.begin(), keptSettings);
  Server server(engine);

  std::atomic<int> windowOpened{0};
  engine.openUI = [&engine, &windowOpened, noUI = args.noUI] {
    if (noUI) return;
    engine.lastUI.store(unixNow());
    launchUI(kPageAddress, logFilePath(), [] {
      if (runsAsRoot()) announceWindowRefusedAsRoot();
    });
    windowOpened.store(1);
  };
  engine.quit = [&quitQueue] { quitQueue.put(); };
  engine.platformSleep = quenvar::platformSleep;
  engine.platformShutdown = quenvar::platformShutdown;
  engine.platformCancelShutdown = quenvar::platformCancelShutdown;

  http->start(server.handler(), server.headerHandler());
  std::thread driver([&engine] { engine.Run(); });
  if (!args.links.empty()) {
    std::vector<AddItem> items;
    for (const auto& link : args.links) items.emplace_back().URL = link;
    engine.Add(items, /*start=*/true, /*queueID=*/"", /*conns=*/0, /*limitKB=*/0);
  }
  if (!args.background) engine.openUI();
  std::thread watcher([&] { runIdleWatcher(engine, args.background, windowOpened); });

  quitQueue.take();
  engine.Shutdown();
  // Before the address is free, so that a successor's lines follow this one.
  announceStop();
  const bool drained = http->stop(std::chrono::seconds(2));
  driver.join();
  watcher.join();
  // A request still running (a probe, a dialog) uses the engine; end without unwinding.
  if (!drained) std::_Exit(0);
  return 0;
}
