#include <io.h>
#include <stdio.h>

#include "platform/terminal.hpp"

namespace quenvar {

bool stderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

}  // namespace quenvar
