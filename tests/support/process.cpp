/*
 * Starts child processes and supplies the small port, path and waiting helpers used around them. A
 * child is spawned with a merged environment, then polled until it ends, and its status is stored
 * once it is reaped. That stored status governs later calls: when it is set, no more signals or
 * waits go to the PID, which the system may by then have given to another process.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quenvar::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, int stderrFd, int stdoutFd) {
  // Keyed by variable name, so an entry in env replaces the inherited one: "PATH=/x" takes the
  // place of the current PATH instead of adding a second.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : env) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<char*> envp;
  // These pointers refer to the strings inside vars, hence the loop by reference; vars must stay
  // unchanged until posix_spawn returns.
  for (auto& [name, entry] : vars) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order added. If both descriptors are given, a stdoutFd of 2 means the
  // new standard error, not the test's own.
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  // posix_spawn does not search PATH, so argv[0] has to be a path, such as one from findProgram().
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void ChildProcess::signal(int sig) const {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The child is checked before the deadline, so a limit of 0 makes one check without sleeping. A
  // child killed by SIGKILL (9) yields 137, and later calls return the stored value at once.
  while (!status_) {
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string findProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p(path);
    for (size_t start = 0, end; start <= p.size(); start = end + 1) {
      end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      // Empty PATH entries are skipped: "/a::/b" gives /a and /b. A missing PATH leaves just the
      // system folders below.
      if (end > start) dirs.push_back(p.substr(start, end - start));
    }
  }
  for (const char* d : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    std::string candidate = d + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is not installed (scripts/deps.sh --test installs it)");
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for a free port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, which asks the kernel to choose one. It is released before returning,
  // so callers must be ready to find it taken, as the Nginx constructor is with its retries.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot bind 127.0.0.1:0 to find a free port");
  return ntohs(addr.sin_port);
}

int runLogged(std::vector<std::string> argv, const std::string& logPath) {
  // The script appends, so several commands can share one log, and exec makes the program take
  // over the shell's PID. On timeout the result is -1 and the child is killed on return.
  argv.insert(argv.begin(),
              {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", logPath});
  ChildProcess child(argv);
  return child.waitExit(std::chrono::seconds(60)).value_or(-1);
}

bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This shows only that something accepts on the port, not which process; Nginx::start() checks
  // the PID file as well for that reason.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& check) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The check comes before the deadline test, so it runs at least once even with a limit of 0.
    // The limit does not interrupt a check that is itself slow.
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quenvar::test
