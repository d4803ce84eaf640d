/*
 * Judges whether a listener is there purely by trying to connect to the loopback port, once at
 * construction and then repeatedly while waiting for it to go.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/listener.hpp"

namespace quenvar {

namespace {

// A connection to the loopback port stands (refused at once when nothing listens).
bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be told, so the port counts as still in use.
  if (fd < 0) return true;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

PortListener::PortListener(uint16_t port) : port_(port), found_(accepts(port)) {}

PortListener::~PortListener() = default;

bool PortListener::waitGone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The probe comes before the deadline check, so a zero limit still tests once; with 250 ms,
  // probes run at about 0, 100, 200 and 300.
  while (accepts(port_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool PortListener::askToClose(std::chrono::milliseconds /*limit*/) {
  return false;
}

}  // namespace quenvar
