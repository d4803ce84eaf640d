#include "base/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace quenvar {

namespace {
std::mutex logMu;
std::FILE* logFile = nullptr;
}  // namespace

bool openLogFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return false;
  std::lock_guard lock(logMu);
  if (logFile) std::fclose(logFile);
  logFile = f;
  return true;
}

void closeLogFile() {
  std::lock_guard lock(logMu);
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
}

void boundLogFile(uint64_t) {}

void logLine(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::lock_guard lock(logMu);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  std::FILE* out = logFile ? logFile : stderr;
  std::fprintf(out, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
  std::fflush(out);
}

}  // namespace quenvar
