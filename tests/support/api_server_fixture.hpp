#pragma once
// ApiServerTest runs the local API as the program does: an Engine in a temporary home, its
// Server and an HttpServer on an ephemeral loopback port, with the desktop calls replaced by
// recorders and downloads that run until they are cancelled.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/http_server.hpp"
#include "api/server.hpp"
#include "engine/engine.hpp"
#include "support/api_client.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_home.hpp"

namespace quenvar::test {

inline Error untilCancelled(const CancelToken& token, Download&) {
  token.wait();
  return token.err();
}

class ApiServerTest : public ::testing::Test {
 protected:
  ApiServerTest() : engine(home.path(), directSettings(home.path() + "/dl")) {
    std::filesystem::create_directories(home.path() + "/dl");
    engine.executor = untilCancelled;
    server.openPath = [this](const std::string& p) { opened.push_back("open:" + p); };
    server.revealFile = [this](const std::string& p) { opened.push_back("reveal:" + p); };
    server.clipboardText = [] { return std::string(); };
    server.pickFolder = [](const std::string&) { return std::string(); };
    startServer();
    std::lock_guard lock(engine.mu);
    client.token = engine.cfg.Token;
  }
  ~ApiServerTest() override {
    http->stop(std::chrono::seconds(2));
    engine.Shutdown();
  }

  // Replaces the server with one of these limits; `peers` replaces the check of who may connect.
  void startServer(HttpServerLimits limits = {}, PeerCheck peers = tcpPeerOwner) {
    if (http) http->stop(std::chrono::milliseconds(0));
    http = HttpServer::listen(0, limits, std::move(peers));
    client.port = http->port();
    http->start(server.handler(), server.headerHandler());
  }

  std::shared_ptr<Download> addEntry(const std::string& id, const std::string& status) {
    auto d = std::make_shared<Download>();
    d->ID = id;
    d->URL = "http://127.0.0.1:9/" + id + ".bin";
    d->FileName = id + ".bin";
    d->Dir = home.path() + "/dl";
    d->QueueID = "main";
    d->Kind = "http";
    d->Status = status;
    d->ensureLim();
    std::lock_guard lock(engine.mu);
    engine.dls.push_back(d);
    return d;
  }

  void startWorker(const std::shared_ptr<Download>& d) {
    std::lock_guard lock(engine.mu);
    engine.startDownload(d);
  }

  std::vector<std::string> order() {
    std::vector<std::string> ids;
    std::lock_guard lock(engine.mu);
    for (const auto& d : engine.dls) ids.push_back(d->ID);
    return ids;
  }

  ApiReply action(const std::string& op, const std::vector<std::string>& ids,
                  const std::string& queue = "", bool files = false) {
    return client.post("/api/action",
                       Json{{"op", op}, {"ids", ids}, {"queue", queue}, {"files", files}});
  }

  TempHome home;
  Engine engine;
  Server server{engine};
  std::vector<std::string> opened;
  std::unique_ptr<HttpServer> http;
  ApiClient client;
};

}  // namespace quenvar::test
