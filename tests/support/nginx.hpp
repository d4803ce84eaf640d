#pragma once
// Nginx runs a real nginx on a free 127.0.0.1 port for the length of a test. Everything it
// writes (configuration, PID file, logs, temporary files, TLS keys) lives in its own temporary
// folder, removed by the destructor after nginx is stopped by its PID.

#include <memory>
#include <string>
#include <string_view>

#include "support/process.hpp"

namespace quenvar::test {

struct NginxOptions {
  // The document root; empty serves a fresh folder inside the temporary folder.
  std::string root{};
  // Added verbatim inside the `server` block, e.g. "location /gz/ { gzip on; }".
  std::string serverConfig{};
  // Serve HTTPS with a certificate for 127.0.0.1, localhost and the names under quenvar.test
  // (see test_hosts.hpp) from a throw-away CA.
  bool tls = false;
};

class Nginx {
 public:
  // Starts nginx and waits until it accepts connections; throws with nginx's error log when it
  // does not come up.
  explicit Nginx(NginxOptions options = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + `path`, or https when serving TLS; `host` replaces 127.0.0.1.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  const std::string& root() const { return root_; }
  // PEM file of the CA that signed the server certificate; "" without TLS.
  const std::string& caFile() const { return caFile_; }
  // The temporary folder holding nginx's files.
  const std::string& dir() const { return dir_; }
  std::string errorLog() const;
  // One line per request: URI, status, body bytes sent and the Range header in quotes.
  std::string accessLog() const;
  // The access log once it has stopped growing. nginx logs a request whose client was killed only
  // when it next writes to it, after a rate limit's pause, so a log read at once may lack it.
  std::string accessLogOnceStill() const;

 private:
  void makeCertificates();
  void writeConfig(const NginxOptions& options) const;
  bool start();
  void stop();

  std::string dir_, root_, caFile_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quenvar::test
