#pragma once
// FakeHttpServer is a scripted HTTP/1.1 server on a loopback address for tests that need exact
// statuses, headers or faults (stalls, resets, short bodies). Handlers run on the connection's own
// thread, one thread per accepted connection; connections are kept alive between requests unless
// the handler closes them or the client asks for "Connection: close". The destructor stops
// everything and joins every thread, also when the test failed half-way; declare the variables
// that handlers capture before the server, so they outlive its threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quenvar::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method, target, version;  // target as sent, with its query
  HeaderList headers;                   // in order, as received
  int connection = 0;                   // 1-based number of the TCP connection it came on

  // The first value of `name` (case-insensitive); "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

// The handler's side of one connection; valid only during the handler call. Every method
// returns promptly once the server stops.
class FakeConnection {
 public:
  struct State;  // the server's record of the connection, private to fake_http_server.cpp

  // Writes raw bytes; false once the peer is gone, the connection was reset or the server stops.
  bool send(std::string_view bytes);
  // Writes a whole response with the standard reason phrase. Adds Content-Length unless
  // `headers` has Content-Length or Transfer-Encoding (or the status has no body), and
  // "Connection: close" when close() was called before and `headers` has no Connection.
  bool sendResponse(int status, const HeaderList& headers, std::string_view body);
  // Closes the connection after the handler returns instead of reading the next request.
  void close();
  // Closes the connection at once with a TCP RST (SO_LINGER 0).
  void reset();
  // Never answers: blocks until the peer closes or the server stops; the connection is closed
  // afterwards.
  void hold();
  // Sleeps, returning early when the server stops.
  void sleepFor(std::chrono::milliseconds duration);
  // True once the server is stopping; loops in handlers should end then.
  bool stopping() const;

 private:
  friend class FakeHttpServer;
  explicit FakeConnection(State& state) : state_(state) {}
  State& state_;
};

using FakeHandler = std::function<void(const FakeRequest&, FakeConnection&)>;

class FakeHttpServer {
 public:
  // Listens on 127.0.0.1 at an ephemeral port; throws when that fails.
  FakeHttpServer();
  // Listens on `address`, an IPv4 loopback address such as "127.0.0.2", at `port` (0: an
  // ephemeral one); throws when that fails.
  explicit FakeHttpServer(std::string address, int port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://<address>:<port>" + `pathAndQuery`.
  std::string url(std::string_view pathAndQuery) const;
  // Serves requests whose path (without query) is exactly `path`; others get a 404. May be
  // called while clients are connected.
  void on(std::string path, FakeHandler handler);

  // Every request received so far, in order of arrival (before its handler runs).
  std::vector<FakeRequest> requests() const;
  // TCP connections accepted so far.
  int connections() const { return accepted_.load(); }
  // Accepted connections that neither side has closed yet.
  int openConnections() const;
  // Waits until at least `count` requests have arrived; false when `limit` passes first.
  bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;

  // Closes the listener and all connections and joins every thread; the destructor calls it.
  void stop();

 private:
  void acceptLoop();
  void serve(std::shared_ptr<FakeConnection::State> state);
  void dispatch(const FakeRequest& request, FakeConnection& connection);

  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;  // readable once stopping: wakes every poll
  std::string address_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, FakeHandler> handlers_;
  std::vector<FakeRequest> requests_;
  std::vector<std::shared_ptr<FakeConnection::State>> states_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace quenvar::test
