#pragma once
// HttpServer serves one listening socket with Boost.Beast. Connections are read asynchronously
// on one I/O thread; every request runs its handler on a thread of its own, since some handlers
// block for many seconds (a probe, a folder dialog). What a client can hold before it is let in
// is bounded: a body is read only once its route accepted the header, and within a deadline.
// Idle keep-alive connections cost only their socket: nothing is read or allocated until the
// client sends again; they close after the idle time, or earlier, the longest idle first, when
// new connections need room.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/http.hpp"
#include "platform/peer.hpp"

namespace quenvar {

struct HttpServerLimits {
  std::chrono::milliseconds headerTime{10000};  // from the request's first byte to its last header
  size_t headerBytes = 1 << 20;
  size_t bodyBytes = 8 << 20;
  std::chrono::milliseconds bodyTime{10000};  // from the end of the header to the body's last byte
  std::chrono::milliseconds idleTime{60000};  // a kept-alive connection's wait for its next request
  // Connections held at once; a new one beyond it closes the one idle the longest (a kept-alive
  // connection, else one still waiting for its header).
  size_t maxConnections = 256;
};

// Who holds the other end of a new connection; see tcpPeerOwner.
using PeerCheck =
    std::function<PeerOwner(const IpEndpoint& local, const IpEndpoint& remote, std::string& error)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port), the socket made in the server's own I/O
  // context; null when the address is taken. Only connections from processes of this user are
  // served (`peerCheck`, replaced in tests); others get 403 "forbidden" before anything they
  // sent is read.
  static std::unique_ptr<HttpServer> listen(uint16_t port, HttpServerLimits limits = {},
                                            PeerCheck peerCheck = tcpPeerOwner);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops at once (as stop with no grace time) when still serving.
  ~HttpServer();

  // The port listened on.
  uint16_t port() const;
  // Starts serving, once. `onHeader` sees every request that announces a body before any of it
  // is read; a request without a body goes straight to `handler`.
  void start(Handler handler, HeaderHandler onHeader = nullptr);
  // Stops accepting, closes idle connections and waits up to `grace` for requests in progress;
  // true when none was left running.
  bool stop(std::chrono::milliseconds grace);
  // Connections open now (for tests and benchmarks).
  size_t connections() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quenvar
