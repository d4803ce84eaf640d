#include "platform/process_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace quenvar {

std::string findOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::stringstream path((env && *env) ? env : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the child `pid`, the leader of its own process group, until `deadline`, meanwhile
// reading `out` (when not -1) into `result`. A child still running at the deadline is killed
// with its group, whether or not its output is still open; it is always reaped.
void awaitChild(pid_t pid, int out, size_t cap, Clock::time_point deadline, Captured& result) {
  // Readable once the child has ended; without it (older kernels) the end is looked for often.
  // (Called directly: glibc 2.36 declares its wrapper without C linkage.)
  const int exitFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false, known = false;
  int status = 0;
  char buf[16384];
  for (;;) {
    if (!ended) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) ended = known = true;
      if (r < 0 && errno == ECHILD) ended = true;  // reaped without us: its status is lost
    }
    if (ended && out < 0) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (!ended) ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p[2];
    nfds_t n = 0;
    if (out >= 0) p[n++] = {out, POLLIN, 0};
    if (!ended && exitFd >= 0) p[n++] = {exitFd, POLLIN, 0};
    // Once the child has ended, only output that is already there is taken.
    int timeout = ended ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
    if (!ended && exitFd < 0) timeout = std::min(timeout, 20);
    const int ready = ::poll(p, n, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (out >= 0 && ready > 0 && p[0].revents != 0) {
      const ssize_t got = ::read(out, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        out = -1;  // the output is closed; the child may still run
        continue;
      }
      const size_t room = cap - std::min(cap, result.output.size());
      result.output.append(buf, std::min(room, static_cast<size_t>(got)));
      continue;
    }
    if (ended) break;  // nothing more was there
  }
  if (exitFd >= 0) ::close(exitFd);
  if (!ended) {
    // Killed above: it ends at once. Its status tells of the kill, not of a result.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (known && WIFEXITED(status)) result.status = WEXITSTATUS(status);
}

}  // namespace

pid_t spawn(const std::vector<std::string>& args, int out, ErrorOutput errors, bool ownGroup) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out != -1) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (errors == ErrorOutput::drop) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (errors == ErrorOutput::withOutput && out != -1) {
    posix_spawn_file_actions_adddup2(&actions, out, 2);
  }
  // Whatever another thread opened without close-on-exec, or is opening at this moment, stays
  // here: a child that outlives this process must never hold its listening socket or files.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

int reap(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void spawnDetached(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid != 0) std::thread([pid] { reap(pid); }).detach();
}

void spawnAndWait(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  pid_t pid = spawn(args, -1, ErrorOutput::inherit, /*ownGroup=*/true);
  if (pid == 0) return;
  Captured ignored;
  awaitChild(pid, -1, 0, Clock::now() + limit, ignored);
}

Captured runCapture(const std::vector<std::string>& args, size_t cap,
                    std::chrono::milliseconds limit, ErrorOutput errors) {
  Captured result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  pid_t pid = spawn(args, fds[1], errors, /*ownGroup=*/true);
  ::close(fds[1]);
  if (pid != 0) {
    result.started = true;
    awaitChild(pid, fds[0], cap, Clock::now() + limit, result);
  }
  ::close(fds[0]);
  return result;
}

}  // namespace quenvar
