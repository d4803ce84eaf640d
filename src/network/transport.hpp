#pragma once
// Transport is the connection layer of an HttpClient for one proxy choice: it holds the proxy
// spec with its compiled bypass list and a pool of idle libcurl handles whose connections stay
// alive for reuse. A call checks a handle out for its own use and gives it back afterwards, so
// no connection cache is ever shared between threads. A handle is pooled only while its
// connection is clean (nothing to read: no excess data, no close by the server), and a timer of
// the transport's own closes connections that stayed idle for the idle time-out. Safe from any
// thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/proxy_spec.hpp"
#include "network/bypass.hpp"

namespace quenvar {

class Transport {
 public:
  static constexpr auto kConnectTimeout = std::chrono::seconds(15);
  static constexpr auto kTLSTimeout = std::chrono::seconds(15);
  static constexpr auto kKeepAlive = std::chrono::seconds(30);
  static constexpr auto kIdleTimeout = std::chrono::seconds(60);
  static constexpr size_t kIdlePerHost = 32;

  // One pooled libcurl multi handle (CURLM*) with its easy handle (CURL*); owned by one call
  // at a time. The multi handle's cache holds at most one connection, kept alive between calls.
  struct Handle {
    Handle();
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // True when the kept connection has nothing to read: no excess data, end of stream or error.
    bool clean() const;
    void* multi = nullptr;
    void* easy = nullptr;
    int64_t socket = -1;  // the kept connection's socket (curl_socket_t), -1 for none
  };
  struct HandleDeleter {
    void operator()(Handle* h) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

  // None connects directly for everything. `caFile` names a PEM file of CAs that TLS trusts
  // beside the system's store, "" for none.
  explicit Transport(std::optional<ProxySpec> spec, std::string caFile = "");
  // Closes the idle connections; handles still checked out close when their call ends.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const std::optional<ProxySpec>& spec() const { return spec_; }
  const std::string& caFile() const { return caFile_; }
  // How a request to `host` (without port or brackets) connects: through libcurl's proxy
  // support (`proxy` is the proxy URL), through the own SOCKS4 dialer, or directly.
  struct Route {
    std::string proxy;
    bool socks4 = false;
    bool direct() const { return proxy.empty() && !socks4; }
  };
  Route routeFor(std::string_view host) const;

  // A handle for requests to `key` (scheme, host, port and proxy route): an idle one whose
  // connection is clean, or a new one.
  HandlePtr checkout(const std::string& key);
  // Keeps the handle for reuse when `reusable` (the transfer ended cleanly), its `socket` is set
  // and its connection is clean; otherwise closes it.
  void giveBack(const std::string& key, HandlePtr handle, bool reusable);
  // Closes every idle connection; calls in flight keep theirs.
  void closeIdleConnections();
  // Replaces kIdleTimeout, so that tests need not wait a minute.
  void setIdleTimeout(std::chrono::milliseconds timeout);

 private:
  struct Idle;
  // The timer's thread: closes connections idle for longer than the idle time-out.
  void sweep();

  std::optional<ProxySpec> spec_;
  std::string caFile_;
  BypassList bypass_;
  std::string proxyURL_;
  std::mutex mu_;
  std::condition_variable sweepWake_;
  bool stopping_ = false;
  std::chrono::steady_clock::duration idleTimeout_ = kIdleTimeout;
  std::map<std::string, std::vector<Idle>> idle_;  // per key, oldest first
  std::thread sweeper_;                            // started with the first idle handle
};

std::shared_ptr<Transport> buildTransport(std::optional<ProxySpec> spec, std::string caFile = "");

}  // namespace quenvar
