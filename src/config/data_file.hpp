#pragma once
// The data files that the program reads at start ("config.json", "downloads.json"): reading one
// so that a missing file is told from one that is there but cannot be read, and keeping a
// damaged one aside under a name of its own before anything replaces it.

#include <string>

#include "base/local_time.hpp"

namespace quenvar {

enum class DataFileRead { ok, missing, unreadable };

// Reads the file `path` whole into `out`. `missing` when nothing is there; `unreadable` when
// something is there that cannot be read as a file (no permission, a folder, a link to nothing).
DataFileRead readDataFile(const std::string& path, std::string& out);

// Keeps the file `path` as the first free name of `path` + ".damaged-YYYYMMDD-HHMMSS" (the
// local time `now`), then the same with "-2", "-3", ... appended; an existing file is never
// replaced. The file is moved there when the file system allows a second name for it, otherwise
// copied (and then still in place). Returns the kept path, or "" when no copy could be made.
std::string keepDamagedFile(const std::string& path, const LocalTime& now);

}  // namespace quenvar
