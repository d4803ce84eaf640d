#pragma once
// The process-wide logger: lines go to standard error until openLogFile succeeds.

#include <string>
#include <string_view>

namespace quenvar {

// Opens `path` for appending (created when missing); false leaves the current output.
bool openLogFile(const std::string& path);
// Writes one line, prefixed with the local date and time. Safe from any thread.
void logLine(std::string_view line);

}  // namespace quenvar
