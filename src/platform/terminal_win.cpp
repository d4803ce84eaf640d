#include <mutex>

#include "platform/terminal.hpp"
#include "platform/win32.hpp"

namespace quenvar {

namespace {

// Where lines go: standard error when it is a console; else, unless standard error goes to a
// file or a pipe, the console of the parent process, attached once. Null when there is none.
HANDLE console() {
  static const HANDLE h = [] {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err != nullptr && err != INVALID_HANDLE_VALUE) {
      if (GetConsoleMode(err, &mode)) return err;
      const DWORD type = GetFileType(err);
      if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) return HANDLE(nullptr);
    }
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return HANDLE(nullptr);
    const HANDLE out =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    return out == INVALID_HANDLE_VALUE ? HANDLE(nullptr) : out;
  }();
  return h;
}

}  // namespace

void writeTerminalLine(const std::string& line) {
  const HANDLE h = console();
  if (h == nullptr) return;
  // Wide, so that the text shows whatever the console's code page.
  const std::wstring text = win::widen(line) + L"\r\n";
  static std::mutex mu;
  std::lock_guard lock(mu);
  DWORD written = 0;
  WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace quenvar
