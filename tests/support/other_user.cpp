/*
 * Forks a child that drops to another user ID, listens on a loopback port and copies what clients
 * send into a pipe. The pipe carries two things in a fixed order: first the port as two raw bytes,
 * then the clients' data. The constructor must consume the port before received() reads, or those
 * two bytes would appear as client data. A failed setup leaves the port at 0 and does not throw.
 */
#include "support/other_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quenvar::test {

namespace {

// The child's whole life, in system calls only: the test process has threads, so nothing that
// allocates or locks may run after the fork.
[[noreturn]] void listenAsOtherUser(uint16_t port, int to) {
  // Groups and group ID are changed while the process is still root, because it may not change
  // them after giving up the user ID. Setting the real, effective and saved IDs together leaves no
  // way back to root.
  const uid_t id = OtherUserListener::kUser;
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, id, id, id) != 0 ||
      ::syscall(SYS_setresuid, id, id, id) != 0) {
    ::_exit(1);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets a given port be bound again while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::_exit(2);
  }
  const uint16_t bound = ntohs(address.sin_port);
  // Sent only once the socket is listening, so a port the test receives can be connected to right
  // away.
  if (::write(to, &bound, sizeof bound) != sizeof bound) ::_exit(3);
  // Clients are served one at a time, and later ones wait in the backlog until the current one
  // closes. Their bytes therefore follow each other in the pipe without mixing or separators.
  for (;;) {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    char buf[4096];
    ssize_t n;
    // A client that waits for an answer gives up after its own time limit and closes.
    while ((n = ::read(client, buf, sizeof buf)) > 0) {
      if (::write(to, buf, static_cast<size_t>(n)) != n) ::_exit(4);
    }
    ::close(client);
  }
}

}  // namespace

OtherUserListener::OtherUserListener(uint16_t port) {
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe out of programs that the test process starts later.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(pipeFds[0]);
    listenAsOtherUser(port, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  // The parent has just closed its write end, so a child that exits early shows up as end of file
  // instead of a 5 s wait. Storing the read end before the fork check lets the destructor close it
  // in either case.
  from_ = pipeFds[0];
  if (pid_ < 0) return;
  pollfd p{from_, POLLIN, 0};
  uint16_t bound = 0;
  if (::poll(&p, 1, 5000) == 1 && ::read(from_, &bound, sizeof bound) == sizeof bound) {
    port_ = bound;
  }
}

OtherUserListener::~OtherUserListener() {
  // The check is essential: kill with a PID of -1, the value after a failed fork, would signal
  // every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (from_ >= 0) ::close(from_);
}

std::string OtherUserListener::received(std::chrono::milliseconds settle) {
  pollfd p{from_, POLLIN, 0};
  char buf[4096];
  // The settle time starts again after each read, so this returns after a silence of that length,
  // not after a fixed total. Data is added to received_, so each call returns everything since the
  // start.
  while (from_ >= 0 && ::poll(&p, 1, static_cast<int>(settle.count())) == 1) {
    const ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) break;
    received_.append(buf, static_cast<size_t>(n));
  }
  return received_;
}

}  // namespace quenvar::test
