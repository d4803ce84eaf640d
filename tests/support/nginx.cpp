/*
 * Sets up a private nginx for a test and takes it down again. The constructor makes a temporary
 * folder, optional certificates and a configuration, then starts the server, trying another port
 * when the chosen one is taken. Starting relies on the configuration already naming the current
 * port, and it confirms through the PID file that the answering server is its own. Stopping comes
 * before the folder is deleted, both in the destructor and when construction fails.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace quenvar::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Nginx::Nginx(NginxOptions options) : tls_(options.tls) {
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  std::string pattern = (fs::temp_directory_path() / "quenvar-nginx-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("nginx: mkdtemp failed");
  dir_ = pattern;
  try {
    for (const char* sub : {"logs", "temp", "tls"}) fs::create_directories(dir_ + "/" + sub);
    // A root supplied by the caller is created if needed but lies outside the cleanup, unless it
    // is inside dir_; only dir_ is deleted.
    root_ = options.root.empty() ? dir_ + "/root" : options.root;
    fs::create_directories(root_);
    if (tls_) makeCertificates();
    // A port picked by freePort() can be taken by someone else before nginx binds it.
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      port_ = freePort();
      // Written anew on every attempt because the listen line contains port_.
      writeConfig(options);
      up = start();
    }
    // Reached only when all three attempts lost their port to another process; any other failure
    // to start has already thrown from start().
    if (!up) {
      throw std::runtime_error("nginx did not come up on 127.0.0.1:" + std::to_string(port_) +
                               "; its error log:\n" + errorLog());
    }
  } catch (...) {
    // A destructor does not run for an object whose constructor throws, so the process and folder
    // are cleaned up here before the error is passed on.
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

Nginx::~Nginx() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Nginx::url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https" : "http") + "://" + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

std::string Nginx::errorLog() const {
  return readText(dir_ + "/logs/error.log");
}

std::string Nginx::accessLog() const {
  return readText(dir_ + "/logs/access.log");
}

std::string Nginx::accessLogOnceStill() const {
  std::string before = accessLog();
  // Compares two readings 1.5 s apart and stops when they are equal, so a quiet log costs one
  // pause and a busy one at most eight, 12 s in all. If it is still growing then, the latest
  // reading is returned. An empty log that stays empty also counts as still.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string now = accessLog();
    if (now == before) break;
    before = std::move(now);
  }
  return before;
}

void Nginx::makeCertificates() {
  std::string tls = dir_ + "/tls";
  std::string log = tls + "/openssl.log";
  std::string openssl = findProgram("openssl");
  // These extensions go into the server certificate in the last step. TLS clients match the
  // address or name they connect to against subjectAltName, so a host a test uses over HTTPS has
  // to be covered by this list.
  writeText(tls + "/server.ext",
            "basicConstraints = CA:FALSE\n"
            "keyUsage = critical, digitalSignature, keyEncipherment\n"
            "extendedKeyUsage = serverAuth\n"
            "subjectAltName = IP:127.0.0.1, DNS:localhost, DNS:*.quenvar.test\n");
  // The order matters: the first command makes the CA key and certificate, the second the server
  // key and signing request, and the third signs that request with the CA files. Option -nodes
  // leaves the keys unencrypted, so nginx can load them without a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {openssl,
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       tls + "/ca.key",
       "-out",
       tls + "/ca.pem",
       "-days",
       "2",
       "-subj",
       "/CN=Quenvar Test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {openssl, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", tls + "/server.key", "-out", tls + "/server.csr", "-subj",
       "/CN=127.0.0.1"},
      {openssl, "x509", "-req", "-in", tls + "/server.csr", "-CA", tls + "/ca.pem", "-CAkey",
       tls + "/ca.key", "-CAcreateserial", "-out", tls + "/server.pem", "-days", "2", "-extfile",
       tls + "/server.ext"},
  };
  for (const auto& step : steps) {
    if (runLogged(step, log) != 0) {
      throw std::runtime_error("nginx: making the test certificates failed:\n" + readText(log));
    }
  }
  // Set only after every step succeeded, so a non-empty caFile_ means that the whole set of
  // certificates was made.
  caFile_ = tls + "/ca.pem";
}

void Nginx::writeConfig(const NginxOptions& options) const {
  const std::string& d = dir_;
  std::string listen = "127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl" : "");
  std::string tlsConfig;
  if (tls_) {
    tlsConfig = "    ssl_certificate \"" + d + "/tls/server.pem\";\n" +
                "    ssl_certificate_key \"" + d + "/tls/server.key\";\n";
  }
  // With "daemon off" and "master_process off" nginx stays the single process that was spawned.
  // Both start(), which compares its PID with the PID file, and stop(), which signals that PID,
  // depend on this. The log and temporary paths are all set to lie inside dir_ in place of nginx's
  // built-in locations. The caller's serverConfig lands inside the server block after root and the
  // TLS lines.
  writeText(d + "/nginx.conf",
            "daemon off;\n"
            "master_process off;\n"
            "pid \"" +
                d +
                "/nginx.pid\";\n"
                "lock_file \"" +
                d +
                "/nginx.lock\";\n"
                "error_log \"" +
                d +
                "/logs/error.log\" notice;\n"
                "events { worker_connections 1024; }\n"
                "http {\n"
                "  types {\n"
                "    text/html html htm;\n"
                "    text/plain txt;\n"
                "    application/json json;\n"
                "    application/zip zip;\n"
                "    image/png png;\n"
                "    video/mp2t ts;\n"
                "    video/mp4 mp4;\n"
                "    application/vnd.apple.mpegurl m3u8;\n"
                "  }\n"
                "  default_type application/octet-stream;\n"
                "  log_format ranges '$request_uri $status $body_bytes_sent \"$http_range\"';\n"
                "  access_log \"" +
                d +
                "/logs/access.log\" ranges;\n"
                "  client_body_temp_path \"" +
                d +
                "/temp/client_body\";\n"
                "  proxy_temp_path \"" +
                d +
                "/temp/proxy\";\n"
                "  fastcgi_temp_path \"" +
                d +
                "/temp/fastcgi\";\n"
                "  uwsgi_temp_path \"" +
                d +
                "/temp/uwsgi\";\n"
                "  scgi_temp_path \"" +
                d +
                "/temp/scgi\";\n"
                "  sendfile on;\n"
                "  keepalive_requests 100000;\n"
                "  server {\n"
                "    listen " +
                listen +
                ";\n"
                "    server_name 127.0.0.1 localhost;\n"
                "    root \"" +
                root_ + "\";\n" + tlsConfig + options.serverConfig +
                "\n"
                "  }\n"
                "}\n");
}

// Starts nginx on port_; false when it gave up because the port was taken meanwhile.
bool Nginx::start() {
  std::string pidFile = dir_ + "/nginx.pid";
  std::error_code ec;
  // A PID file left by an earlier attempt must not be read as the new one.
  fs::remove(pidFile, ec);
  // Attempts share one error log, so the search for a port clash below begins at this offset;
  // otherwise an earlier attempt's message would count for this one.
  size_t logBefore = errorLog().size();
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{findProgram("nginx"), "-p", dir_ + "/", "-c", dir_ + "/nginx.conf",
                               "-e", dir_ + "/logs/error.log"});
  // nginx writes its PID file after binding; with it in place a connection that succeeds is
  // known to reach this nginx and not whoever else might hold the port.
  std::string pid = std::to_string(process_->pid()) + "\n";
  bool up = waitUntil(15s, [&] {
    // An exited process ends the wait early instead of using up the 15 s. So a true result means
    // either ready or dead, and the check after the wait tells them apart.
    if (process_->waitExit(0ms)) return true;
    return readText(pidFile) == pid && portAccepts(port_);
  });
  if (up && !process_->waitExit(0ms)) return true;
  bool clash = errorLog().find("Address already in use", logBefore) != std::string::npos;
  // The process is stopped before either outcome, so the next attempt or the constructor's cleanup
  // finds none running.
  stop();
  if (clash) return false;
  throw std::runtime_error("nginx did not come up on 127.0.0.1:" + std::to_string(port_) +
                           "; its error log:\n" + errorLog());
}

void Nginx::stop() {
  // Makes a repeated call harmless, as when start() has already stopped the process and the
  // constructor's cleanup calls this again.
  if (!process_) return;
  process_->signal(SIGTERM);
  // Five seconds are allowed for an orderly exit. If the process was already reaped, the earlier
  // signal did nothing and waitExit returns at once.
  if (!process_->waitExit(5s)) process_->signal(SIGKILL);
  process_.reset();  // reaps the process
}

}  // namespace quenvar::test
