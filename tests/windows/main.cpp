// The Windows tests' entry; the same executable serves as the child program of the process
// tests.

#include "support.hpp"  // <windows.h> first: <shellapi.h> needs it

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace quenvar::test {

// GetModuleFileNameW returns the count of characters copied, without the NUL, and resize cuts the
// buffer down to it. If the call fails the count is 0, and so the path is empty.
std::string selfPath() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return win::narrow(path);
}

namespace {
void writeOut(const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
            nullptr);
}
}  // namespace

// Needs args[1] to exist, which main() checks first. An unknown mode, or one without the operand
// it needs, ends with exit code 2.
int childMain(const std::vector<std::wstring>& args, int argc, char** argv) {
  const std::wstring& mode = args[1];
  if (mode == L"--child-args") {
    std::string out;
    // The NUL closes each argument, so blanks and empty arguments stay visible: "a b" and "" come
    // out as a b, NUL, NUL.
    for (size_t i = 2; i < args.size(); ++i) out += win::narrow(args[i]) + '\0';
    writeOut(out);
  } else if (mode == L"--child-argv") {
    std::string out;
    for (int i = 2; i < argc; ++i) out += std::string(argv[i]) + '\0';
    writeOut(out);
  } else if (mode == L"--child-env" && args.size() > 2) {
    writeOut(win::env(args[2].c_str()));
  } else if (mode == L"--child-stderr") {
    writeOut("out,");
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "err", 3, &n, nullptr);
  } else if (mode == L"--child-sleep" && args.size() > 2) {
    writeOut("started");
    Sleep(static_cast<DWORD>(std::stoul(args[2])));
  } else {
    return 2;
  }
  return 0;
}

// Wine's ntdll exports wine_get_version, which the one in Windows lacks.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ScratchDir::ScratchDir() {
  // Keeps folders apart when one process makes several within the same tick.
  static std::atomic<int> count{0};
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  std::filesystem::path dir = std::filesystem::path(std::wstring(base, n)) /
                              (L"quenvar-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                               std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++count));
  std::filesystem::create_directories(dir);
  path_ = win::narrow(dir.wstring());
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports failure without throwing, so a file still held open
  // cannot end the test run from this destructor.
  std::error_code ec;
  std::filesystem::remove_all(win::longPath(path_), ec);
}

}  // namespace quenvar::test

int main(int argc, char** argv) {
  int n = 0;
  wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &n);
  // The strings are copied because LocalFree releases the pointers and their text together.
  std::vector<std::wstring> args(parsed, parsed + n);
  LocalFree(parsed);
  // Checked before GoogleTest starts, so that a child runs no tests and its output holds only what
  // its mode writes.
  if (args.size() > 1 && args[1].starts_with(L"--child-")) {
    return quenvar::test::childMain(args, argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
