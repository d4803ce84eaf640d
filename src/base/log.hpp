#pragma once
// The process-wide logger: lines go to standard error until openLogFile succeeds.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quenvar {

// How the logger opens its files: a path and a std::fopen mode ("a", "rb", "wb"); null on
// failure. The program passes the platform's, which keeps the log private to its user.
using LogFileOpener = std::FILE* (*)(const std::string& path, const char* mode);

// Opens `path` for appending (created when missing) with `open`, std::fopen when null, which
// also opens the files of boundLogFile later; false leaves the current output. std::fopen takes
// a Windows path in the C library's code page: there the platform's opener is a must.
bool openLogFile(const std::string& path, LogFileOpener open = nullptr);
// Closes the log file; lines go to standard error again.
void closeLogFile();
// The path of the open log file; "" while lines go to standard error.
std::string logFilePath();
// When the open log file is larger than `limit` bytes, replaces it with its newer half (from
// the first line that starts in it) and keeps logging there. Meant for the start of the
// process that serves: another process that still appends to the old file loses its lines.
void boundLogFile(uint64_t limit);
// Writes one line, prefixed with the local date and time. Safe from any thread.
void logLine(std::string_view line);

}  // namespace quenvar
