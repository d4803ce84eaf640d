#pragma once
// ProxyEngineTest runs a real engine in a temporary home with its driver loop, for downloads
// through real proxies: settings are given per test, downloads are added and awaited.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "engine/engine.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_home.hpp"
#include "support/test_hosts.hpp"

namespace quenvar::test {

inline std::string randomBody(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class ProxyEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!useTestHosts()) GTEST_SKIP() << "the test names need a mount namespace (run as root)";
  }
  ~ProxyEngineTest() override { stopEngine(); }

  // Settings with downloads under the home and the given proxy fields.
  Config proxySettings(const std::string& mode, const std::string& type, int port,
                       const std::string& user = "", const std::string& pass = "",
                       const std::string& bypass = "") {
    Config cfg = directSettings(home.path() + "/dl");
    cfg.ProxyMode = mode;
    cfg.ProxyType = type;
    cfg.ProxyHost = "127.0.0.1";
    cfg.ProxyPort = port;
    cfg.ProxyUser = user;
    cfg.ProxyPass = pass;
    cfg.ProxyBypass = bypass;
    return cfg;
  }

  void startEngine(Config cfg) {
    std::filesystem::create_directories(home.path() + "/dl");
    engine = std::make_unique<Engine>(home.path(), std::move(cfg));
    driver = std::thread([e = engine.get()] { e->Run(); });
  }

  void stopEngine() {
    if (!engine) return;
    engine->Shutdown();
    if (driver.joinable()) driver.join();
    engine.reset();
  }

  std::shared_ptr<Download> add(const std::string& url, int conns) {
    AddItem item;
    item.URL = url;
    auto added = engine->Add({item}, /*start=*/true, "", conns, 0);
    return added.empty() ? nullptr : added.front();
  }

  static std::string status(const Download& d) {
    std::lock_guard lock(d.mu);
    return d.Status;
  }
  static std::string error(const Download& d) {
    std::lock_guard lock(d.mu);
    return d.Error;
  }

  // Waits until `d` is completed or failed; its status then.
  std::string settle(const Download& d,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    eventually(
        [&] {
          std::string s = status(d);
          return s == "completed" || s == "error";
        },
        limit);
    return status(d);
  }

  std::string fileOf(const Download& d) {
    std::string path;
    {
      std::lock_guard lock(d.mu);
      path = d.finalPath();
    }
    return readText(path);
  }

  TempHome home;
  std::unique_ptr<Engine> engine;
  std::thread driver;
};

}  // namespace quenvar::test
