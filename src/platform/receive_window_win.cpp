// The TCP_INFO query needs the Windows 10 1703 declarations; the program still starts on older
// systems, where the query fails and the rate alone sizes the window.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif

#include "platform/receive_window.hpp"

#include <winsock2.h>  // first: <mstcpip.h> needs its types

#include <mstcpip.h>

#include <algorithm>

namespace quenvar {

namespace {

// The floor keeps a slow limit from turning into one tiny packet per read.
constexpr int64_t kMinWindow = 2 * 1024;
// A buffer set before connect also turns off window scaling, so more than this is never offered.
constexpr int64_t kMaxWindow = 64 * 1024;

}  // namespace

int receiveWindowFor(int64_t bytesPerSecond) {
  return static_cast<int>(std::clamp<int64_t>(bytesPerSecond / 100, kMinWindow, kMaxWindow));
}

// The socket arrives as an int: Windows socket handles are small numbers that fit in one.
void limitReceiveWindow(int socket, int64_t bytesPerSecond) {
  const SOCKET s = static_cast<SOCKET>(socket);
  int64_t window = receiveWindowFor(bytesPerSecond);
  // The round-trip time, where the system reports it.
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD len = 0;
  if (WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &len, nullptr,
               nullptr) == 0 &&
      info.RttUs > 0) {
    const int64_t twoTrips = bytesPerSecond * 2 * static_cast<int64_t>(info.RttUs) / 1000000;
    window = std::clamp(twoTrips, window, kMaxWindow);
  }
  const int size = static_cast<int>(window);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

}  // namespace quenvar
