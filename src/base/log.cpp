#include "base/log.hpp"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/local_time.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace quenvar {

namespace {
std::mutex logMu;
std::FILE* logFile = nullptr;
std::string logPath;             // of logFile
LogFileOpener opener = nullptr;  // of logFile

std::FILE* openFile(const std::string& path, const char* mode) {
  return opener ? opener(path, mode) : std::fopen(path.c_str(), mode);
}

// The bytes of `path` from `offset` to its end; false when it cannot be read.
bool readFrom(const std::string& path, uint64_t offset, std::string& out) {
  std::FILE* f = openFile(path, "rb");
  if (!f) return false;
  bool ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0;
  char buf[65536];
  size_t n;
  while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ok = ok && !std::ferror(f);
  std::fclose(f);
  return ok;
}
}  // namespace

bool openLogFile(const std::string& path, LogFileOpener open) {
  std::FILE* f = open ? open(path, "a") : std::fopen(path.c_str(), "a");
  if (!f) return false;
  std::lock_guard lock(logMu);
  if (logFile) std::fclose(logFile);
  logFile = f;
  logPath = path;
  opener = open;
  return true;
}

void closeLogFile() {
  std::lock_guard lock(logMu);
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
}

std::string logFilePath() {
  std::lock_guard lock(logMu);
  return logFile ? logPath : std::string();
}

void boundLogFile(uint64_t limit) {
  std::lock_guard lock(logMu);
  if (!logFile) return;
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(fsPath(logPath), ec);
  if (ec || size <= limit) return;
  std::string kept;
  if (!readFrom(logPath, size - size / 2 - 1, kept)) return;
  // The byte before the newer half tells whether a line starts with it.
  const size_t lineStart = kept.find('\n');
  kept.erase(0, lineStart == std::string::npos ? kept.size() : lineStart + 1);

  // Written beside the log and renamed over it, so a failure leaves the whole log in place.
  const std::string tmp = logPath + ".tmp";
  std::FILE* out = openFile(tmp, "wb");
  if (!out) return;
  const bool written = std::fwrite(kept.data(), 1, kept.size(), out) == kept.size();
  if (std::fclose(out) != 0 || !written) {
    std::filesystem::remove(fsPath(tmp), ec);
    return;
  }
  // Closed first: some systems refuse to replace a file that is open.
  std::fclose(logFile);
  std::filesystem::rename(fsPath(tmp), fsPath(logPath), ec);
  if (ec) std::filesystem::remove(fsPath(tmp), ec);
  logFile = openFile(logPath, "a");
}

void logLine(std::string_view line) {
  // Through localTime, which keeps the C library's one time-zone buffer to one thread at a time.
  const LocalTime now = localTime(std::chrono::system_clock::now());
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d", now.year, now.month, now.day,
                now.hour, now.minute, now.second);
  // One entry is one line: a carriage return or escape sequence quoted from a server would
  // otherwise forge a line or act on the terminal that shows the log.
  const std::string text = visibleControls(line);
  std::lock_guard lock(logMu);
  std::FILE* out = logFile ? logFile : stderr;
  std::fprintf(out, "%s %.*s\n", stamp, static_cast<int>(text.size()), text.data());
  std::fflush(out);
}

}  // namespace quenvar
