#pragma once
// Whether a person is likely to read what the process writes to standard error.

namespace quenvar {

// True when standard error is a terminal (a console window on Windows).
bool stderrIsTerminal();

}  // namespace quenvar
