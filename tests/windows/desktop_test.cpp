// The desktop calls that Wine answers truthfully: the Downloads known folder, the configuration
// folder, the clipboard, the quit request. (Browsers, Explorer, the folder dialog and the power
// commands would act on the machine and are not started here.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/desktop.hpp"
#include "support.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;

bool isFolder(const std::string& path) {
  const DWORD a = GetFileAttributesW(win::longPath(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WindowsDesktop, DownloadsComesFromTheKnownFolder) {
  const std::string dir = downloadsDir();
  EXPECT_TRUE(dir.size() > 3 && dir[1] == ':' && dir[2] == '\\') << dir;
  EXPECT_TRUE(dir.ends_with("\\Downloads")) << dir;
  EXPECT_TRUE(isFolder(dir)) << dir;
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::string& value) : name_(name), old_(win::env(name)) {
    SetEnvironmentVariableW(name, win::widen(value).c_str());
  }
  ~ScopedEnv() {
    SetEnvironmentVariableW(name_, old_.empty() ? nullptr : win::widen(old_).c_str());
  }

 private:
  const wchar_t* name_;
  std::string old_;
};

TEST(WindowsDesktop, ConfigurationFolderIsMadeUnderAppData) {
  test::ScratchDir scratch;
  {
    const std::string appData = scratch.path() + "\\Roaming \xD9\x81\\deeper";
    ScopedEnv env(L"AppData", appData);
    EXPECT_EQ(configDir(), appData + "\\Dravik");
    EXPECT_TRUE(isFolder(appData + "\\Dravik"));
  }
  {
    ScopedEnv noAppData(L"AppData", "");
    ScopedEnv profile(L"USERPROFILE", scratch.path());
    EXPECT_EQ(configDir(), scratch.path() + "\\Dravik");
    EXPECT_TRUE(isFolder(scratch.path() + "\\Dravik"));
  }
}

// Puts `units` on the clipboard as CF_UNICODETEXT, or a bitmap only when `units` is empty.
bool setClipboard(const std::wstring& units, bool bitmapOnly = false) {
  if (!OpenClipboard(nullptr)) return false;
  EmptyClipboard();
  bool ok;
  if (bitmapOnly) {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, sizeof(BITMAPINFOHEADER) + 4);
    auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(mem));
    *header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 1, 1, 1, 32, BI_RGB, 4, 0, 0, 0, 0};
    GlobalUnlock(mem);
    ok = SetClipboardData(CF_DIB, mem) != nullptr;
  } else {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (units.size() + 1) * sizeof(wchar_t));
    auto* p = static_cast<wchar_t*>(GlobalLock(mem));
    std::copy(units.begin(), units.end(), p);
    p[units.size()] = 0;
    GlobalUnlock(mem);
    ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  }
  CloseClipboard();
  return ok;
}

TEST(WindowsDesktop, ClipboardTextIsCutAt8192Units) {
  // 20,000 characters: the first 8192 come back.
  std::wstring text;
  for (int i = 0; i < 20000; ++i) text += static_cast<wchar_t>(L'a' + i % 26);
  ASSERT_TRUE(setClipboard(text));
  EXPECT_EQ(clipboardText(), win::narrow(text.substr(0, 8192)));

  // Persian text converts to UTF-8; a pair cut by the limit leaves a replacement character.
  ASSERT_TRUE(setClipboard(L"\u0641\u0627\u06CC\u0644 https://example.org/\u0641"));
  EXPECT_EQ(clipboardText(), "\xD9\x81\xD8\xA7\xDB\x8C\xD9\x84 https://example.org/\xD9\x81");
  ASSERT_TRUE(setClipboard(std::wstring(8191, L'x') + L"\xD83D\xDE00" + L"tail"));
  EXPECT_EQ(clipboardText(), std::string(8191, 'x') + "\xEF\xBF\xBD");

  ASSERT_TRUE(setClipboard(L"", true));
  EXPECT_EQ(clipboardText(), "");
}

// Whether this process can create a top-level window: Wine without a display cannot.
bool canCreateTopLevelWindow() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  if (probe) DestroyWindow(probe);
  return probe != nullptr;
}

TEST(WindowsDesktop, QuitRequestReachesTheHandler) {
  if (!canCreateTopLevelWindow()) {
    GTEST_SKIP() << "no top-level window can be created here (Wine without a display)";
  }
  // Static: the handler stays installed for the rest of the run.
  static std::atomic<int> calls{0};
  onQuitSignal([] { ++calls; });
  HWND window = nullptr;
  for (int i = 0; i < 200 && !window; ++i) {
    window = FindWindowW(win::kQuitWindowClass, nullptr);
    if (!window) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(window, nullptr);
  // What "taskkill" without /f sends.
  PostMessageW(window, WM_CLOSE, 0, 0);
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(IsWindow(window));  // the window stays for the next request
}

}  // namespace
}  // namespace quenvar
