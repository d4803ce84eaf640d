#include <unistd.h>

#include "platform/terminal.hpp"

namespace quenvar {

bool stderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace quenvar
