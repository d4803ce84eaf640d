#pragma once
// Real proxy servers for a test, each on a free 127.0.0.1 port of its own: squid (HTTP, with
// Basic auth or TLS to the proxy itself), dante (SOCKS4 and SOCKS5 without auth) and microsocks
// (SOCKS5 with a user name and password). Everything a server writes lives in its own temporary
// folder; the destructor stops the server by its PID and removes the folder, also when the test
// failed. Each server's access log proves which requests went through it.

#include <memory>
#include <string>

#include "support/process.hpp"

namespace quenvar::test {

// The common part: a temporary folder, the child and its port.
class ProxyServer {
 public:
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;
  virtual ~ProxyServer();

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // The server's log of what went through it.
  virtual std::string accessLog() const = 0;
  // Stops the server now (a test of a proxy that went away); the destructor does it otherwise.
  void stop();

 protected:
  explicit ProxyServer(const std::string& name);
  // Starts `argv` until it accepts connections on port_ (after `ready` holds, when given);
  // throws with `diagnostics` when it does not come up.
  void start(const std::vector<std::string>& argv, const std::string& diagnosticsFile);

  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

struct SquidOptions {
  // A user and password that Basic auth requires (written to an htpasswd file); empty: none.
  std::string user{}, pass{};
  // Serve the proxy itself over TLS with this certificate and key (PEM files).
  std::string tlsCert{}, tlsKey{};
};

class Squid : public ProxyServer {
 public:
  explicit Squid(SquidOptions options = {});
  // One line per request: method, URL (host:port for CONNECT), status, bytes, user, "Range".
  std::string accessLog() const override;
};

class Dante : public ProxyServer {
 public:
  Dante();
  // Dante's own log; a passed connection shows as "pass(1): tcp/connect" with the destination.
  std::string accessLog() const override;
};

class MicroSocks : public ProxyServer {
 public:
  MicroSocks(const std::string& user, const std::string& pass);
  // microsocks' output: one "connected to host:port" line per connection it passes on.
  std::string accessLog() const override;
};

}  // namespace quenvar::test
