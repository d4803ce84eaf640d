#include "support/proxies.hpp"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/temp_home.hpp"

namespace quenvar::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Servers started as root drop to this account, which must be able to write their folder.
constexpr const char* kUnprivileged = "proxy";

void giveToUnprivileged(const std::string& dir) {
  if (::geteuid() != 0) return;
  const passwd* pw = ::getpwnam(kUnprivileged);
  if (!pw) return;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    (void)::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  (void)::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
}

// A shell line that runs its arguments with their output appended to the file "$1".
constexpr const char* kLogged = "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1";

}  // namespace

ProxyServer::ProxyServer(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / ("quenvar-" + name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error(name + ": mkdtemp failed");
  dir_ = pattern;
  ::chmod(dir_.c_str(), 0755);
}

ProxyServer::~ProxyServer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ProxyServer::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  if (!process_->waitExit(5s)) process_->signal(SIGKILL);
  process_.reset();
}

void ProxyServer::start(const std::vector<std::string>& argv, const std::string& diagnostics) {
  std::vector<std::string> wrapped{"/bin/sh", "-c", kLogged, "sh", dir_ + "/stdout.log"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  process_ = std::make_unique<ChildProcess>(wrapped);
  bool up = waitUntil(20s, [&] { return process_->waitExit(0ms) || portAccepts(port_); });
  if (up && !process_->waitExit(0ms)) return;
  stop();
  throw std::runtime_error(argv[0] + " did not come up on 127.0.0.1:" + std::to_string(port_) +
                           ":\n" + readText(diagnostics) + readText(dir_ + "/stdout.log"));
}

Squid::Squid(SquidOptions options) : ProxyServer("squid") {
  const std::string& d = dir_;
  port_ = freePort();
  std::string auth, access = "http_access allow all\n";
  if (!options.user.empty()) {
    // An htpasswd line written by openssl, so the password never passes through a shell.
    std::string hashFile = d + "/hash";
    writeText(d + "/pass", options.pass + "\n");
    if (runLogged({"/bin/sh", "-c", "exec \"$0\" passwd -apr1 -stdin <\"$2\" >\"$1\"",
                   findProgram("openssl"), hashFile, d + "/pass"},
                  d + "/openssl.log") != 0) {
      throw std::runtime_error("squid: openssl passwd failed: " + readText(d + "/openssl.log"));
    }
    std::string hash = readText(hashFile);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    writeText(d + "/passwd", options.user + ":" + hash + "\n");
    auth = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
           "/passwd\n"
           "auth_param basic children 2\n"
           "auth_param basic realm quenvar\n"
           "acl authed proxy_auth REQUIRED\n";
    access = "http_access allow authed\nhttp_access deny all\n";
  }
  std::string listen = "http_port 127.0.0.1:" + std::to_string(port_) + "\n";
  if (!options.tlsCert.empty()) {
    fs::copy_file(options.tlsCert, d + "/proxy.pem");
    fs::copy_file(options.tlsKey, d + "/proxy.key");
    listen = "https_port 127.0.0.1:" + std::to_string(port_) + " tls-cert=" + d +
             "/proxy.pem tls-key=" + d + "/proxy.key\n";
  }
  writeText(d + "/squid.conf", listen + "pid_filename " + d + "/squid.pid\n" +
                                   "logformat q %rm %ru %>Hs %<st %un \"%{Range}>h\"\n"
                                   "access_log stdio:" +
                                   d + "/access.log q\n" + "cache_log " + d + "/cache.log\n" +
                                   "coredump_dir " + d + "\n" +
                                   "cache deny all\n"
                                   "cache_mem 0 MB\n"
                                   "visible_hostname quenvar-test\n"
                                   "pinger_enable off\n"
                                   "netdb_filename none\n"
                                   "shutdown_lifetime 0 seconds\n"
                                   "dns_nameservers 127.0.0.1\n"
                                   "cache_effective_user " +
                                   kUnprivileged + "\n" + auth + access);
  writeText(d + "/access.log", "");
  giveToUnprivileged(d);
  start({findProgram("squid"), "-N", "-f", d + "/squid.conf"}, d + "/cache.log");
}

std::string Squid::accessLog() const {
  return readText(dir_ + "/access.log");
}

Dante::Dante() : ProxyServer("dante") {
  const std::string& d = dir_;
  port_ = freePort();
  std::string users;
  if (::geteuid() == 0) users = "user.privileged: root\nuser.unprivileged: nobody\n";
  writeText(d + "/danted.conf", "logoutput: " + d + "/danted.log\n" +
                                    "internal: 127.0.0.1 port = " + std::to_string(port_) +
                                    "\n"
                                    "external: 127.0.0.1\n"
                                    "clientmethod: none\n"
                                    "socksmethod: none\n" +
                                    users +
                                    "client pass {\n"
                                    "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                    "  log: connect error\n"
                                    "}\n"
                                    "socks pass {\n"
                                    "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                                    "  command: connect\n"
                                    "  log: connect error\n"
                                    "}\n");
  start({findProgram("danted"), "-f", d + "/danted.conf", "-p", d + "/danted.pid", "-N", "1"},
        d + "/danted.log");
}

std::string Dante::accessLog() const {
  return readText(dir_ + "/danted.log");
}

MicroSocks::MicroSocks(const std::string& user, const std::string& pass)
    : ProxyServer("microsocks") {
  port_ = freePort();
  std::vector<std::string> argv{findProgram("microsocks"), "-i", "127.0.0.1", "-p",
                                std::to_string(port_)};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  start(argv, dir_ + "/stdout.log");
}

std::string MicroSocks::accessLog() const {
  return readText(dir_ + "/stdout.log");
}

}  // namespace quenvar::test
