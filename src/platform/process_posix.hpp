#pragma once
// Child programs on POSIX systems: started with separate arguments, never through a shell, with
// standard input closed and no descriptor of this process but standard output and error. For
// the platform's own *_posix.cpp files only.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quenvar {

// The full path of `name` in PATH, or "" when it is not there.
std::string findOnPath(const std::string& name);

// Where a child's standard error goes: this process's, nowhere, or with its standard output.
enum class ErrorOutput { inherit, drop, withOutput };

// Starts a program; standard output goes to `out` when it is not -1. With `ownGroup` the child
// leads a process group of its own, so it can be ended together with what it started. The pid,
// or 0 when it could not be started.
pid_t spawn(const std::vector<std::string>& args, int out = -1,
            ErrorOutput errors = ErrorOutput::inherit, bool ownGroup = false);
// Waits for a child to end; its exit status, -1 when it did not exit normally.
int reap(pid_t pid);
// Starts a program as spawn does; a thread reaps it so that no zombie stays behind.
void spawnDetached(const std::vector<std::string>& args);
// Runs a program as spawn does and waits for it; its result is not examined. A program still
// running after `limit` is killed with its process group.
void spawnAndWait(const std::vector<std::string>& args, std::chrono::milliseconds limit);

struct Captured {
  bool started = false;
  int status = -1;  // the exit status; -1 when it did not exit normally or was killed
  std::string output;
};

// Runs a program with standard output on a pipe and collects at most `cap` bytes of it (the
// rest is read and dropped so the program never blocks on a full pipe). A program still running
// after `limit`, whether or not its output is still open, is killed with its process group.
// Output still arriving once the program has ended is taken only while it is already there: a
// process it left behind holding the pipe does not hold the caller.
Captured runCapture(const std::vector<std::string>& args, size_t cap,
                    std::chrono::milliseconds limit, ErrorOutput errors = ErrorOutput::inherit);

}  // namespace quenvar
