// The TCP_INFO query needs the Windows 10 1703 declarations; the program still starts on older
// systems, where the query fails and the rate alone sizes the window.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif

#include "platform/receive_window.hpp"

#include <winsock2.h>  // first: <mstcpip.h> needs its types

#include <mstcpip.h>

namespace quenvar {

// The socket arrives as an int: Windows socket handles are small numbers that fit in one.
void limitReceiveWindow(int socket, int64_t bytesPerSecond) {
  const SOCKET s = static_cast<SOCKET>(socket);
  // The round-trip time, where the system reports it.
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD len = 0;
  const int64_t rtt = WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &len,
                               nullptr, nullptr) == 0
                          ? static_cast<int64_t>(info.RttUs)
                          : 0;
  const int size = receiveWindowFor(bytesPerSecond, rtt);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

}  // namespace quenvar
