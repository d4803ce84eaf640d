#pragma once
// The process-wide logger: lines go to standard error until openLogFile succeeds.

#include <cstdint>
#include <string>
#include <string_view>

namespace quenvar {

// Opens `path` for appending (created when missing); false leaves the current output.
bool openLogFile(const std::string& path);
// Closes the log file; lines go to standard error again.
void closeLogFile();
// When the open log file is larger than `limit` bytes, replaces it with its newer half (from
// the first line that starts in it) and keeps logging there. Meant for the start of the
// process that serves: another process that still appends to the old file loses its lines.
void boundLogFile(uint64_t limit);
// Writes one line, prefixed with the local date and time. Safe from any thread.
void logLine(std::string_view line);

}  // namespace quenvar
