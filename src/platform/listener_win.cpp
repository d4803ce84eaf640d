// The listener found in the system's TCP table, which names each socket's process.

#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cwchar>
#include <thread>
#include <vector>

#include "platform/listener.hpp"
#include "platform/win32.hpp"

namespace quenvar {

namespace {

enum class Listening { no, yes, unknown };

// Whether a socket listens on 127.0.0.1:`port` (or on every IPv4 address), and its process.
Listening listener(uint16_t port, DWORD& pid) {
  std::vector<char> table;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between asking its size and reading it.
  for (int attempt = 0; attempt < 5 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size);
    rc = GetExtendedTcpTable(size ? table.data() : nullptr, &size, FALSE, AF_INET,
                             TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (rc != NO_ERROR) return Listening::unknown;
  const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = t->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != htonl(INADDR_ANY)) {
      continue;
    }
    pid = row.dwOwningPid;
    return Listening::yes;
  }
  return Listening::no;
}

struct QuitWindows {
  std::vector<DWORD> processes;  // of this user, each with its window asked to close
};

BOOL CALLBACK askWindow(HWND window, LPARAM param) {
  wchar_t name[64];
  if (GetClassNameW(window, name, 64) == 0 || std::wcscmp(name, win::kQuitWindowClass) != 0) {
    return TRUE;
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  std::string error;
  if (pid == 0 || pid == GetCurrentProcessId() ||
      win::processOwner(pid, error) != PeerOwner::sameUser) {
    return TRUE;
  }
  if (PostMessageW(window, WM_CLOSE, 0, 0)) {
    reinterpret_cast<QuitWindows*>(param)->processes.push_back(pid);
  }
  return TRUE;
}

}  // namespace

PortListener::PortListener(uint16_t port) : port_(port) {
  DWORD pid = 0;
  const Listening state = listener(port, pid);
  found_ = state != Listening::no;
  // Without the handle (no right to wait on another user's process) only the port is watched.
  if (state == Listening::yes && pid != 0) process_ = OpenProcess(SYNCHRONIZE, FALSE, pid);
}

PortListener::~PortListener() {
  if (process_) CloseHandle(process_);
}

bool PortListener::waitGone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (process_ &&
      WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return false;
  }
  DWORD pid = 0;
  while (listener(port_, pid) != Listening::no) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool PortListener::askToClose(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  QuitWindows asked;
  for (;;) {
    EnumWindows(askWindow, reinterpret_cast<LPARAM>(&asked));
    if (!asked.processes.empty()) break;
    DWORD pid = 0;
    if (listener(port_, pid) == Listening::no) return true;  // it has ended meanwhile
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The TCP table may not have named the listener's process; then the asked one is waited for.
  if (!process_) process_ = OpenProcess(SYNCHRONIZE, FALSE, asked.processes.front());
  return true;
}

}  // namespace quenvar
