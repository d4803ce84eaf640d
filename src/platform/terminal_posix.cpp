/*
 * Tests standard error with isatty on each call, then prints and flushes the line.
 */
#include <unistd.h>

#include <cstdio>

#include "platform/terminal.hpp"

namespace quenvar {

void writeTerminalLine(const std::string& line) {
  if (::isatty(STDERR_FILENO) != 1) return;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace quenvar
