#include <algorithm>

#include "platform/file.hpp"
#include "platform/win32.hpp"

namespace quenvar {

namespace {

Error systemError(const std::string& what) {
  return Error::failure(what + ": " + win::errorText(GetLastError()));
}

// Shared for every use, as POSIX files are: the part file may be renamed or removed while open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE openFile(const std::string& path, DWORD disposition) {
  HANDLE h = CreateFileW(win::longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = nullptr;
  }
  return *this;
}

File::~File() {
  close();
}

// Permission bits have no Windows form: a new file takes the folder's access rules.
File File::openReadWrite(const std::string& path, unsigned /*mode*/, Error& err) {
  File f;
  f.handle_ = openFile(path, OPEN_ALWAYS);
  f.path_ = path;
  err = f.handle_ ? Error() : systemError("open " + path);
  return f;
}

File File::createNew(const std::string& path, unsigned /*mode*/, Error& err, bool& existed) {
  File f;
  f.handle_ = openFile(path, CREATE_NEW);
  f.path_ = path;
  if (f.handle_) {
    existed = false;
    err = Error();
    return f;
  }
  const DWORD code = GetLastError();
  // A folder in the way is refused with "access denied" rather than "exists".
  existed = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ||
            GetFileAttributesW(win::longPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  SetLastError(code);
  err = systemError("create " + path);
  return f;
}

Error File::writeAt(const void* data, size_t n, int64_t offset) const {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // The offset travels with each call, so threads writing at once never share a position.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1 << 30));
    if (!WriteFile(handle_, p, chunk, &written, &at)) return systemError("write");
    if (written == 0) return Error::failure("write: nothing written");
    p += written;
    n -= written;
    offset += written;
  }
  return Error();
}

Error File::size(int64_t& out) const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_, &size)) return systemError("stat");
  out = size.QuadPart;
  return Error();
}

Error File::truncate(int64_t length) const {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  if (!SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end)) {
    return systemError("truncate");
  }
  return Error();
}

Error File::sync() const {
  if (syncFault) {
    if (Error fault = syncFault(path_)) return fault;
  }
  if (!FlushFileBuffers(handle_)) return systemError("sync");
  return Error();
}

// Windows has no call that starts writing a range back without waiting for it.
void File::startWriteback(int64_t /*offset*/, int64_t /*length*/) const {}

void File::close() {
  if (handle_) CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace quenvar
