#pragma once
// File is an open file for positional reads and writes; the part file of a transfer.
// Positional calls may come from several threads at once; open, close and move may not.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quenvar {

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // Opens read-write, created when missing with permission bits `mode`.
  static File openReadWrite(const std::string& path, unsigned mode, Error& err);
  // Creates a new file read-write; fails, setting `existed`, when anything is at `path` already,
  // so a file that belongs to someone else is never opened for writing.
  static File createNew(const std::string& path, unsigned mode, Error& err, bool& existed);

#ifdef _WIN32
  bool isOpen() const { return handle_ != nullptr; }
#else
  bool isOpen() const { return fd_ >= 0; }
#endif
  Error writeAt(const void* data, size_t n, int64_t offset) const;
  Error size(int64_t& out) const;
  Error truncate(int64_t length) const;
  // Flushes written data to stable storage.
  Error sync() const;
  // Starts writing a written range to the disk without waiting for it, so a later sync has
  // less left to do. Only a hint: where the system has no such call nothing happens.
  void startWriteback(int64_t offset, int64_t length) const;
  void close();

  // Test seam: when set, sync() of a file opened by path returns what this gives for the path
  // (no error: flush as usual). Set it while no file is being flushed.
  static inline std::function<Error(const std::string& path)> syncFault;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // a HANDLE
#else
  int fd_ = -1;
#endif
  std::string path_;
};

}  // namespace quenvar
