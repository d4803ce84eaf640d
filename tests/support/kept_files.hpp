#pragma once
// Names of the copies that the program keeps of a damaged data file:
// "<file>.damaged-YYYYMMDD-HHMMSS", or with "-N" appended when that name was taken.

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace quenvar::test {

// The first name a copy of `file` kept at Unix time `t` (local time) gets.
inline std::string keptName(const std::string& file, std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return file + ".damaged-" + stamp;
}

// Whether `name` has the form of a kept copy of `file`.
inline bool isKeptName(const std::string& name, const std::string& file) {
  const std::string prefix = file + ".damaged-";
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = name.substr(prefix.size());
  auto digits = [&](size_t from, size_t n) {
    return rest.size() >= from + n && std::all_of(rest.begin() + from, rest.begin() + from + n,
                                                  [](unsigned char c) { return std::isdigit(c); });
  };
  if (!digits(0, 8) || rest.size() < 15 || rest[8] != '-' || !digits(9, 6)) return false;
  if (rest.size() == 15) return true;
  return rest[15] == '-' && rest.size() > 16 && digits(16, rest.size() - 16);
}

// The names in `dir` that begin like a kept copy of `file`, sorted.
inline std::vector<std::string> keptFiles(const std::string& dir, const std::string& file) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(file + ".damaged", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quenvar::test
