/*
 * Starts child programs with posix_spawn and collects their exit status. Every launch goes through
 * spawn, whose pid must then be waited for exactly once: by reap, directly or on a detached
 * thread, or by runCapture's own loop. runCapture adds a pipe, which it drains until end of file
 * or the deadline before it waits for the child.
 */
#include "platform/child_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

extern char** environ;

namespace quenvar {

std::string findOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  // An unset or empty PATH falls back to the usual system folders. Empty entries, which shells
  // read as the current folder, are skipped.
  std::stringstream path((env && *env) ? env : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// `args` needs at least the program's name. The argv pointers refer to its strings, so it must
// stay unchanged during the call.
pid_t spawn(const std::vector<std::string>& args, int out, ErrorOutput errors) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copy, so the child keeps descriptor 1 while the pipe's
  // original ends close at exec.
  if (out != -1) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (errors == ErrorOutput::drop) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (errors == ErrorOutput::withOutput && out != -1) {
    posix_spawn_file_actions_adddup2(&actions, out, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the caller's signal mask; without this empty one, a blocked SIGTERM would
  // stay blocked in the program too.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

void reap(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait, which then starts again; any other error ends the loop.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void spawnDetached(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid != 0) std::thread([pid] { reap(pid); }).detach();
}

void spawnAndWait(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid != 0) reap(pid);
}

Captured runCapture(const std::vector<std::string>& args, size_t cap,
                    std::chrono::milliseconds limit, ErrorOutput errors) {
  Captured result;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return result;
  // The parent's write end has to be closed after this, or read would never report end of file.
  pid_t pid = spawn(args, fds[1], errors);
  ::close(fds[1]);
  if (pid == 0) {
    ::close(fds[0]);
    return result;
  }
  result.started = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out returns to the deadline check above, which kills the child.
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With cap 10 and 8 bytes held, a read of 5 adds only 2; from then on room is 0 and reading
    // merely drains the pipe.
    size_t room = cap - std::min(cap, result.output.size());
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the SIGKILL above, keeps status -1, with `started` true
  // and the output read so far.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace quenvar
