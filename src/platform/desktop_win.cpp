// The desktop calls on Windows: system programs started hidden with separate arguments, and
// the few DLL functions that read the clipboard, the screen and the Downloads folder, loaded
// on first use.

#include "platform/win32.hpp"  // <windows.h> first: the other system headers need it

#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/strings.hpp"
#include "platform/desktop.hpp"
#include "platform/window_geometry.hpp"

namespace quenvar {

using win::ChildOptions;

namespace {

// A function of a system DLL, loaded from the system folder only; nullptr when missing.
template <typename Fn>
Fn systemFunction(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

struct User32 {
  BOOL(WINAPI* openClipboard)(HWND) = nullptr;
  HANDLE(WINAPI* getClipboardData)(UINT) = nullptr;
  BOOL(WINAPI* closeClipboard)() = nullptr;
  int(WINAPI* getSystemMetrics)(int) = nullptr;
};

const User32& user32() {
  static const User32 u = [] {
    User32 x;
    x.openClipboard = systemFunction<decltype(x.openClipboard)>(L"user32.dll", "OpenClipboard");
    x.getClipboardData =
        systemFunction<decltype(x.getClipboardData)>(L"user32.dll", "GetClipboardData");
    x.closeClipboard = systemFunction<decltype(x.closeClipboard)>(L"user32.dll", "CloseClipboard");
    x.getSystemMetrics =
        systemFunction<decltype(x.getSystemMetrics)>(L"user32.dll", "GetSystemMetrics");
    return x;
  }();
  return u;
}

ChildOptions hidden() {
  return ChildOptions{};
}

ChildOptions shown() {
  ChildOptions o;
  o.hidden = false;
  return o;
}

struct HandleCloser {
  void operator()(void* h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Creates `dir` and every missing folder above it; failures are left to later writes.
void createFolders(const std::string& dir) {
  const std::wstring path = win::longPath(dir);
  for (size_t i = path.find(L'\\'); i != std::wstring::npos; i = path.find(L'\\', i + 1)) {
    if (i > 0) CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
  }
  CreateDirectoryW(path.c_str(), nullptr);
}

// Seconds since 1970 in the file system's 100-nanosecond ticks since 1601.
bool toFileTime(int64_t unixSeconds, FILETIME& out) {
  constexpr int64_t kEpochGap = 11644473600;  // 1601-01-01 to 1970-01-01, in seconds
  constexpr int64_t kTicks = 10000000;
  if (unixSeconds < -kEpochGap || unixSeconds > INT64_MAX / kTicks - kEpochGap) return false;
  const uint64_t ticks = static_cast<uint64_t>((unixSeconds + kEpochGap) * kTicks);
  out.dwLowDateTime = static_cast<DWORD>(ticks);
  out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return true;
}

// The Windows Forms folder dialog. The start folder arrives in ARP_START, never in this text,
// so no folder name can change what the script does; the answer leaves as UTF-8 bytes.
constexpr const char* kFolderScript =
    "Add-Type -AssemblyName System.Windows.Forms;"
    "[System.Windows.Forms.Application]::EnableVisualStyles();"
    "$owner = New-Object System.Windows.Forms.Form;"
    "$owner.TopMost = $true;"
    "$owner.ShowInTaskbar = $false;"
    "$owner.Opacity = 0;"
    "$owner.StartPosition = 'CenterScreen';"
    "$owner.Show();"
    "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog;"
    "$dialog.ShowNewFolderButton = $true;"
    "if ($env:ARP_START) { $dialog.SelectedPath = $env:ARP_START };"
    "if ($dialog.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) {"
    " $bytes = [System.Text.Encoding]::UTF8.GetBytes($dialog.SelectedPath);"
    " $out = [Console]::OpenStandardOutput();"
    " $out.Write($bytes, 0, $bytes.Length);"
    " $out.Flush() };"
    "$owner.Close()";

}  // namespace

std::string configDir() {
  std::string base = win::env(L"AppData");
  if (base.empty()) base = win::env(L"USERPROFILE");
  std::string dir = base + "\\Dravik";
  createFolders(dir);
  return dir;
}

std::string programDir() {
  // The path may be longer than MAX_PATH; the buffer grows until it holds it whole.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? "" : win::narrow(path.substr(0, slash));
}

std::string downloadsDir() {
  using GetPath = HRESULT(WINAPI*)(const GUID*, DWORD, HANDLE, PWSTR*);
  using Free = void(WINAPI*)(void*);
  static const GetPath getPath = systemFunction<GetPath>(L"shell32.dll", "SHGetKnownFolderPath");
  static const Free freeMemory = systemFunction<Free>(L"ole32.dll", "CoTaskMemFree");
  // FOLDERID_Downloads
  static constexpr GUID kDownloads = {
      0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};
  if (getPath && freeMemory) {
    PWSTR path = nullptr;
    if (getPath(&kDownloads, 0, nullptr, &path) == S_OK && path) {
      size_t n = 0;
      while (n < 32768 && path[n] != 0) ++n;
      std::string dir = win::narrow(std::wstring_view(path, n));
      freeMemory(path);
      if (!dir.empty()) return dir;
    }
  }
  return win::env(L"USERPROFILE") + "\\Downloads";
}

void randomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1 << 30));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      std::abort();  // no system random source: nothing safe can be made
    }
    out += chunk;
    n -= chunk;
  }
}

std::string randID(size_t n) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(n, '\0');
  randomBytes(reinterpret_cast<uint8_t*>(bytes.data()), n);
  for (char& c : bytes) c = alphabet[static_cast<unsigned char>(c) % 36];
  return bytes;
}

bool writeFileAtomic(const std::string& path, std::string_view data, unsigned /*mode*/) {
  // Permission bits have no Windows form: the file takes the folder's access rules.
  const std::wstring tmp = win::longPath(path + ".tmp");
  bool ok = false;
  {
    Handle f(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.get() == INVALID_HANDLE_VALUE) return false;
    ok = true;
    while (ok && !data.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
      DWORD written = 0;
      ok = WriteFile(f.get(), data.data(), chunk, &written, nullptr) && written > 0;
      data.remove_prefix(written);
    }
    ok = ok && FlushFileBuffers(f.get());
    // The handle closes here: a file still open cannot be moved over another.
  }
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return false;
  }
  MoveFileExW(tmp.c_str(), win::longPath(path).c_str(),
              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  // Shared for writing and deletion, so a reader never stops the file being replaced.
  Handle f(CreateFileW(win::longPath(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return false;
    if (n == 0) break;
    text.append(buf, n);
  }
  out = std::move(text);
  return true;
}

std::FILE* openStream(const std::string& path, const char* mode, unsigned /*perms*/) {
  return _wfopen(win::longPath(path).c_str(), win::widen(mode).c_str());
}

void keepFromChildren(int64_t /*handle*/) {}

bool setFileTimes(const std::string& path, int64_t unixSeconds) {
  FILETIME t;
  if (!toFileTime(unixSeconds, t)) return false;
  // Backup semantics let a folder be opened too.
  Handle f(CreateFileW(win::longPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) return false;
  return SetFileTime(f.get(), nullptr, &t, &t) != 0;
}

bool runsAsRoot() {
  return false;
}

void launchUI(const std::string& url, const std::string& /*outputPath*/,
              std::function<void()> /*onEarlyFailure*/) {
  const auto [sw, sh] = screenSize();
  const WindowGeometry g = windowGeometry(sw, sh);
  for (const wchar_t* root : {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"}) {
    const std::string folder = win::env(root);
    if (folder.empty()) continue;
    for (const char* browser :
         {"Microsoft\\Edge\\Application\\msedge.exe", "Google\\Chrome\\Application\\chrome.exe",
          "BraveSoftware\\Brave-Browser\\Application\\brave.exe"}) {
      const std::string program = folder + "\\" + browser;
      if (GetFileAttributesW(win::longPath(program).c_str()) == INVALID_FILE_ATTRIBUTES) continue;
      if (win::startDetached(
              {program, "--app=" + url,
               "--window-size=" + std::to_string(g.width) + "," + std::to_string(g.height),
               "--window-position=" + std::to_string(g.left) + "," + std::to_string(g.top),
               "--disable-features=Translate,TranslateUI", "--no-first-run",
               "--no-default-browser-check"},
              shown())) {
        return;
      }
    }
  }
  openPath(url);
}

std::pair<int, int> screenSize() {
  const auto metrics = user32().getSystemMetrics;
  if (!metrics) return {0, 0};
  return {std::max(0, metrics(SM_CXSCREEN)), std::max(0, metrics(SM_CYSCREEN))};
}

std::string clipboardText() {
  constexpr size_t kUnits = 8192;
  const User32& u = user32();
  if (!u.openClipboard || !u.getClipboardData || !u.closeClipboard) return "";
  if (!u.openClipboard(nullptr)) return "";
  std::wstring text;
  if (HANDLE data = u.getClipboardData(CF_UNICODETEXT)) {
    if (const auto* units = static_cast<const wchar_t*>(GlobalLock(data))) {
      const size_t limit = std::min(GlobalSize(data) / 2, kUnits);
      size_t n = 0;
      while (n < limit && units[n] != 0) ++n;
      text.assign(units, n);
      GlobalUnlock(data);
    }
  }
  u.closeClipboard();
  return win::narrow(text);
}

std::string pickFolder(const std::string& start) {
  ChildOptions options = hidden();
  if (!start.empty()) options.environment.emplace_back("ARP_START", start);
  win::Captured r = win::runCapture({"powershell.exe", "-NoProfile", "-NonInteractive", "-STA",
                                     "-WindowStyle", "Hidden", "-Command", kFolderScript},
                                    options, 1 << 16, std::chrono::hours(24));
  std::string_view out = r.output;
  if (out.substr(0, 3) == "\xEF\xBB\xBF") out.remove_prefix(3);
  return std::string(trimSpace(out));
}

void openPath(const std::string& path) {
  win::startDetached({"rundll32.exe", "url.dll,FileProtocolHandler", path}, hidden());
}

void revealFile(const std::string& path) {
  // Explorer reads "/select," and the path itself; a Windows path holds no quote, so the quoted
  // path is always one piece.
  ChildOptions options = shown();
  options.rawCommandLine = L"explorer.exe /select,\"" + win::widen(path) + L"\"";
  win::startDetached({"explorer.exe"}, options);
}

void platformSleep() {
  win::runAndWait({"rundll32.exe", "powrprof.dll,SetSuspendState", "0,1,0"}, hidden());
}

void platformShutdown() {
  win::runAndWait({"shutdown", "/s", "/t", "60", "/c", "Quenvar: downloads finished"}, hidden());
}

void platformCancelShutdown() {
  win::runAndWait({"shutdown", "/a"}, hidden());
}

std::string findExecutable(const std::string& name) {
  return win::narrow(win::findProgram(name));
}

ProgramResult runProgram(const std::vector<std::string>& args, size_t outputCap,
                         std::chrono::milliseconds limit) {
  ChildOptions options = hidden();
  options.errorsToOutput = true;
  win::Captured r = win::runCapture(args, options, outputCap, limit);
  // An exit code past int's range (an NTSTATUS crash code) is no normal exit.
  const int status = r.status >= 0 && r.status <= INT_MAX ? static_cast<int>(r.status) : -1;
  return ProgramResult{r.started, status, std::move(r.output)};
}

void lowerThreadPriority() {
  // Windows threads start at normal priority whoever starts them: only the caller is lowered.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace quenvar
