#include "platform/receive_window.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quenvar {

void limitReceiveWindow(int socket, int64_t bytesPerSecond) {
  tcp_info info{};
  socklen_t len = sizeof info;
  const int64_t rtt =
      getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_rtt : 0;
  // The receive buffer, not TCP_WINDOW_CLAMP: the clamp still lets the peer fill what the
  // handshake offered (64 KiB and more), the buffer bounds it from the first byte.
  const int size = receiveWindowFor(bytesPerSecond, rtt);
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

}  // namespace quenvar
