// Times saving and loading a download list of 10,000 entries (each with segments, a third with
// a cookie that is stored protected). Reports medians of seven runs; exits 1 when either
// exceeds 100 ms.

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/desktop.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEntries = 10000;
constexpr int kRounds = 7;
constexpr double kLimitMs = 100;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The samples come in by value, so sorting leaves the caller's vector in its order. Seven samples
// give index 3, the fourth smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace quenvar;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("quenvar-list-bench-" + randID(6));
  fs::create_directories(dir);
  Config cfg = defaultConfig();
  cfg.ProxyMode = "none";
  {
    Engine engine(dir.string(), cfg);
    for (int i = 0; i < kEntries; ++i) {
      auto d = std::make_shared<Download>();
      d->ID = randID(10);
      d->URL = "https://files.example.test/releases/v" + std::to_string(i) + "/archive.tar.gz";
      d->FileName = "archive-" + std::to_string(i) + ".tar.gz";
      d->Dir = "/home/user/Downloads/Compressed";
      d->Category = "Compressed";
      // The remainder of i by 3 picks the kind of entry: 0 is completed, 1 is paused with a
      // cookie, 2 is paused without one. No entry is queued or downloading.
      d->Status = i % 3 == 0 ? "completed" : "paused";
      d->Size = 1 << 30;
      d->Resumable = d->Probed = true;
      d->ETag = "\"5f2b-" + std::to_string(i) + "\"";
      d->QueueID = "main";
      d->Added = 1760000000 + i;
      d->Kind = "http";
      // Setting NOCOOKIE in the environment leaves the cookies out, so two runs can be compared to
      // see what protecting them costs.
      if (std::getenv("NOCOOKIE") == nullptr && i % 3 == 1) d->Cookie = "session=" + randID(24);
      for (int s = 0; s < 8; ++s) {
        // A segment spans 2^27 bytes, so eight of them cover the 2^30 bytes of Size exactly.
        // Segment 1 starts at 134217728 and ends, inclusive, at 268435455.
        int64_t start = int64_t(s) << 27;
        d->Segments.push_back(
            std::make_shared<Segment>(Segment{start, start + (1 << 27) - 1, start + 4096, false}));
      }
      engine.dls.push_back(d);
    }
    std::vector<double> saves;
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = Clock::now();
      engine.save();
      saves.push_back(ms(Clock::now() - t0));
    }
    std::printf("save of %d entries: median %.1f ms (%ju bytes)\n", kEntries, median(saves),
                static_cast<uintmax_t>(fs::file_size(dir / "downloads.json")));
    std::vector<double> loads;
    size_t loaded = 0;
    for (int r = 0; r < kRounds; ++r) {
      auto t0 = Clock::now();
      // The constructor does the loading. The clock is read again before the object goes out of
      // scope, so its destruction is not counted.
      Engine again(dir.string(), cfg);
      loads.push_back(ms(Clock::now() - t0));
      loaded = again.dls.size();
    }
    std::printf("load of %zu entries: median %.1f ms\n", loaded, median(loads));
    // The count is part of the verdict: a quick load that lost entries still exits 1.
    const bool met = median(saves) < kLimitMs && median(loads) < kLimitMs && loaded == kEntries;
    std::printf("target < %.0f ms each: %s\n", kLimitMs, met ? "met" : "missed");
    fs::remove_all(dir);
    return met ? 0 : 1;
  }
}
