#pragma once
// Helpers shared by the tests that run a real engine.

#include <chrono>
#include <functional>
#include <string>

#include "config/config.hpp"
#include "support/process.hpp"

namespace quenvar::test {

// Default settings with direct connections (no proxy lookup) and downloads under `baseDir`.
inline Config directSettings(const std::string& baseDir) {
  Config cfg = defaultConfig();
  cfg.ProxyMode = "none";
  cfg.BaseDir = baseDir;
  return cfg;
}

// Polls `cond` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return waitUntil(limit, cond);
}

}  // namespace quenvar::test
