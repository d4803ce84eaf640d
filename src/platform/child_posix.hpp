#pragma once
// Child programs on POSIX systems: started with separate arguments, never through a shell, with
// standard input closed. For the platform's own *_posix.cpp files only.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quenvar {

// The full path of `name` in PATH, or "" when it is not there.
std::string findOnPath(const std::string& name);

// Where a child's standard error goes: this process's, nowhere, or with its standard output.
enum class ErrorOutput { inherit, drop, withOutput };

// Starts a program; standard output goes to `out` when it is not -1. The pid, or 0 when it
// could not be started.
pid_t spawn(const std::vector<std::string>& args, int out = -1,
            ErrorOutput errors = ErrorOutput::inherit);
// Waits for a child to end.
void reap(pid_t pid);
// Starts a program as spawn does; a thread reaps it so that no zombie stays behind.
void spawnDetached(const std::vector<std::string>& args);
// Runs a program as spawn does and waits for it; its result is not examined.
void spawnAndWait(const std::vector<std::string>& args);

struct Captured {
  bool started = false;
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string output;
};

// Runs a program with standard output on a pipe and collects at most `cap` bytes of it (the
// rest is read and dropped so the program never blocks on a full pipe). A program that is
// still running after `limit` is killed.
Captured runCapture(const std::vector<std::string>& args, size_t cap,
                    std::chrono::milliseconds limit, ErrorOutput errors = ErrorOutput::inherit);

}  // namespace quenvar
