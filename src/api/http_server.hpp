#pragma once
// HttpServer serves one listening socket with Boost.Beast. Connections are read asynchronously
// on one I/O thread; every request runs its handler on a thread of its own, since some handlers
// block for many seconds (a probe, a folder dialog). Idle keep-alive connections cost only
// their socket: nothing is read or allocated until the client sends again.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "api/http.hpp"

namespace quenvar {

struct HttpServerLimits {
  std::chrono::milliseconds headerTime{10000};  // from the request's first byte to its last header
  size_t headerBytes = 1 << 20;
  size_t bodyBytes = 8 << 20;
};

class HttpServer {
 public:
  // Takes over a listening socket; serving starts with start().
  HttpServer(std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor, Handler handler,
             HttpServerLimits limits = {});
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops at once (as stop with no grace time) when still serving.
  ~HttpServer();

  void start();
  // Stops accepting, closes idle connections and waits up to `grace` for requests in progress;
  // true when none was left running.
  bool stop(std::chrono::milliseconds grace);
  // Connections open now (for tests and benchmarks).
  size_t connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quenvar
