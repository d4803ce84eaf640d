#include "config/data_file.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/path.hpp"
#include "platform/desktop.hpp"

namespace quenvar {

namespace fs = std::filesystem;

DataFileRead readDataFile(const std::string& path, std::string& out) {
  std::error_code ec;
  const fs::path at = fsPath(path);
  // The link itself counts: a link to nothing is there, and replacing it would lose it.
  const fs::file_status link = fs::symlink_status(at, ec);
  if (link.type() == fs::file_type::not_found) return DataFileRead::missing;
  if (ec || !fs::is_regular_file(fs::status(at, ec)) || ec) return DataFileRead::unreadable;
  return readFile(path, out) ? DataFileRead::ok : DataFileRead::unreadable;
}

std::string keepDamagedFile(const std::string& path, const LocalTime& now) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, ".damaged-%04d%02d%02d-%02d%02d%02d", now.year, now.month,
                now.day, now.hour, now.minute, now.second);
  const std::string base = path + stamp;
  for (int n = 1; n <= 100; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    std::error_code ec;
    // A second name for the same file is made only when the name is free, and costs no copy.
    fs::create_hard_link(fsPath(path), fsPath(name), ec);
    if (!ec) {
      fs::remove(fsPath(path), ec);
      return name;
    }
    if (ec == std::errc::file_exists) continue;
    // File systems without hard links: an exclusive copy, the original stays.
    fs::copy_file(fsPath(path), fsPath(name), fs::copy_options::none, ec);
    if (!ec) return name;
    if (ec == std::errc::file_exists) continue;
    std::error_code ignored;
    fs::remove(fsPath(name), ignored);  // a partial copy
    return "";
  }
  return "";
}

}  // namespace quenvar
