#include "base/path.hpp"

#include "base/strings.hpp"

namespace quenvar {

namespace {

// The system's form of a name follows the type of path::native(): bytes on POSIX, UTF-16 on
// Windows. Both forms compile everywhere; each system calls its own.

[[maybe_unused]] void toNative(std::string_view utf8, std::string& out) {
  out.assign(utf8);
}

[[maybe_unused]] void toNative(std::string_view utf8, std::wstring& out) {
  out = widenUTF8(utf8);
}

[[maybe_unused]] std::string fromNative(const std::string& native) {
  return native;
}

[[maybe_unused]] std::string fromNative(const std::wstring& native) {
  return narrowUTF16(native);
}

}  // namespace

std::filesystem::path fsPath(std::string_view utf8) {
  std::filesystem::path::string_type native;
  toNative(utf8, native);
  return std::filesystem::path(std::move(native));
}

std::string pathText(const std::filesystem::path& path) {
  return fromNative(path.native());
}

std::string joinPath(std::string_view dir, std::string_view name) {
  return pathText(fsPath(dir) / fsPath(name));
}

}  // namespace quenvar
