/*
 * Keeps one POSIX descriptor per object and does positional writes, sizing, truncation and
 * flushing through it. A failed open still returns an object, with fd_ at -1 and the reason in
 * err. Moving hands the descriptor on, and whichever object holds it last closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file.hpp"

namespace quenvar {

namespace {
Error errnoError(const char* what) {
  return Error::failure(std::string(what) + ": " + std::strerror(errno));
}
}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  close();
}

File File::openReadWrite(const std::string& path, unsigned mode, Error& err) {
  File f;
  f.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  err = f.fd_ < 0 ? errnoError(("open " + path).c_str()) : Error();
  f.path_ = path;
  return f;
}

File File::createNew(const std::string& path, unsigned mode, Error& err, bool& existed) {
  File f;
  f.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // errno means something only after a failed open, hence the descriptor test first; O_EXCL makes
  // the existence check and the creation one step.
  existed = f.fd_ < 0 && errno == EEXIST;
  err = f.fd_ < 0 ? errnoError(("create " + path).c_str()) : Error();
  f.path_ = path;
  return f;
}

Error File::writeAt(const void* data, size_t n, int64_t offset) const {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, offset);
    // An interrupted call wrote nothing, so the same range is tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errnoError("write");
    // A write may be short: if 4 of 10 bytes at offset 100 go out, the next call writes 6 at 104.
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return Error();
}

Error File::size(int64_t& out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errnoError("stat");
  out = st.st_size;
  return Error();
}

Error File::truncate(int64_t length) const {
  if (::ftruncate(fd_, length) != 0) return errnoError("truncate");
  return Error();
}

Error File::sync() const {
  if (syncFault) {
    if (Error fault = syncFault(path_)) return fault;
  }
  if (::fdatasync(fd_) != 0) return errnoError("sync");
  return Error();
}

void File::startWriteback(int64_t offset, int64_t length) const {
#ifdef __linux__
  ::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

void File::close() {
  // 0 is a valid descriptor, so -1 marks closed and makes a second close harmless.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quenvar
