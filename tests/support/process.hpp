#pragma once
// ChildProcess runs a program for a test and makes sure it is gone when the test ends, also
// when the test fails: the destructor kills the child by its PID and reaps it.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenvar::test {

class ChildProcess {
 public:
  // Starts `argv` with the current environment plus `env` ("NAME=value" entries override).
  // With `stderrFd` >= 0 the child's standard error is that descriptor, else the test's own;
  // the same for `stdoutFd` and standard output.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               int stderrFd = -1, int stdoutFd = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status once the child ended within `limit`; none while it still runs. A child
  // ended by a signal reports 128 + the signal number.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The full path of `name`, looked up in PATH and the usual system folders (servers live in
// /usr/sbin, which a user's PATH often lacks); throws when it is not installed.
std::string findProgram(const std::string& name);
// A port that was free a moment ago: bound on 127.0.0.1, read back and released.
int freePort();
// Runs `argv` to its end (at most 60 s) with its output appended to `logPath`; its exit status.
int runLogged(std::vector<std::string> argv, const std::string& logPath);

// True when something accepts TCP connections on 127.0.0.1:`port`.
bool portAccepts(int port);
// Polls `check` every 20 ms until it holds or `limit` passes.
bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& check);

}  // namespace quenvar::test
