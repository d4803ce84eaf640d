#pragma once
// Lines for a person who started the program from a terminal.

#include <string>

namespace quenvar {

// Writes `line` and a line break to standard error when that is a terminal. On Windows, where a
// windowed program has no standard error of its own, to the console of the program that started
// it instead (when that one has a console and standard error was not redirected). Nowhere else.
void writeTerminalLine(const std::string& line);

}  // namespace quenvar
