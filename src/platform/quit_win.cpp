// The quit request on Windows. The program runs without a console, so besides a console's
// Ctrl+C and close it listens on a hidden window: WM_CLOSE (what "taskkill" sends without /f)
// and the end of the user's session.

#include <functional>
#include <thread>

#include "platform/desktop.hpp"
#include "platform/win32.hpp"

namespace quenvar {

namespace {

// Set once, never freed: the handlers may run until the process ends.
std::function<void()>* quitHandler = nullptr;

// The system ends the process as soon as a close, logoff or shutdown handler returns, so these
// wait for the orderly shutdown, which ends the process itself.
BOOL WINAPI onConsoleEvent(DWORD type) {
  (*quitHandler)();
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(INFINITE);
  return TRUE;
}

LRESULT CALLBACK quitWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      (*quitHandler)();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) {
        (*quitHandler)();
        Sleep(INFINITE);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

void onQuitSignal(std::function<void()> onQuit) {
  quitHandler = new std::function<void()>(std::move(onQuit));
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  std::thread([] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = quitWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = win::kQuitWindowClass;
    if (!RegisterClassExW(&wc)) return;
    // A top-level window that is never shown: only those hear of the session's end.
    if (!CreateWindowExW(0, win::kQuitWindowClass, L"Quenvar", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                         nullptr, wc.hInstance, nullptr)) {
      return;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  }).detach();
}

}  // namespace quenvar
