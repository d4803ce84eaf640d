#include "platform/receive_window.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

void limitReceiveWindow(int socket, int64_t bytesPerSecond) {
  int64_t window = receiveWindowFor(bytesPerSecond);
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_rtt > 0) {
    const int64_t twoTrips = bytesPerSecond * 2 * static_cast<int64_t>(info.tcpi_rtt) / 1000000;
    window = std::clamp(twoTrips, window, kMaxWindow);
  }
  // The receive buffer, not TCP_WINDOW_CLAMP: the clamp still lets the peer fill what the
  // handshake offered (64 KiB and more), the buffer bounds it from the first byte.
  const int size = static_cast<int>(window);
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace quenvar
