/*
 * Runs a proxy server inside the test process, with one thread that accepts connections and one
 * more for each accepted connection. Each connection thread reads a request, records it under the
 * mutex, and then acts out the reply chosen at construction, which may mean relaying to a local
 * port. The waits for input also watch the read end of a stop pipe. The destructor writes one byte
 * there that nothing reads, so the pipe stays readable and wakes all those threads, not just the
 * first.
 */
#include "support/fake_socks4.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quenvar::test {

namespace {

// Reads one byte, waiting for it; false once the peer or the server is gone.
bool readByte(int fd, int stop, char& c) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
  return ::recv(fd, &c, 1, 0) == 1;
}

bool readUntilNul(int fd, int stop, std::string& out) {
  // Starting c at 1 makes the loop run at least once. The terminating NUL is appended too, so the
  // recorded request keeps it.
  for (char c = 1; c != 0;) {
    if (!readByte(fd, stop, c)) return false;
    out += c;
  }
  return true;
}

void sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the whole test process. A partial send is continued from where it
    // stopped.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// Copies bytes both ways until either side closes or the server stops.
void relay(int a, int b, int stop) {
  char buf[65536];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 3, -1) <= 0 || fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also sets revents, and the recv below then returns 0 or less and ends
      // the relay. Data still queued before the hang-up is read and passed on first.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      sendAll(i == 0 ? b : a, buf, static_cast<size_t>(n));
    }
  }
}

}  // namespace

FakeSocks4::FakeSocks4(Reply reply, int relayPort, unsigned char status, unsigned char version)
    : reply_(reply), relayPort_(relayPort), status_(status), version_(version) {
  if (::pipe(stopPipe_) != 0) throw std::runtime_error("fake socks4: pipe failed");
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 64) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake socks4: cannot listen on 127.0.0.1");
  }
  // The address was bound with port 0, so the real number is known only from getsockname. The
  // thread starts last because it uses the listening socket and the pipe.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeSocks4::~FakeSocks4() {
  (void)!::write(stopPipe_[1], "x", 1);
  // The acceptor is joined first, since it is what adds to threads_ and open_; after that both can
  // be walked without the lock. Descriptors are closed only once no thread can still be using
  // them.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  for (int fd : open_) ::close(fd);
  ::close(listen_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::vector<std::string> FakeSocks4::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeSocks4::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the serving thread exists, so a client that has received any answer is
    // already included in connections().
    ++connections_;
    std::lock_guard lock(mu_);
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeSocks4::serve(int fd) {
  const int stop = stopPipe_[0];
  // Here and below the connection is shut down but not closed. Its descriptor stays in open_ for
  // the destructor, and closing it here too would let the number be reused and then closed a
  // second time.
  if (reply_ == Reply::closeAtOnce) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  std::string request;
  char c = 0;
  // The fixed part of a SOCKS4 request is 8 bytes: version, command, two bytes of port and four of
  // address. The address is therefore request[4] to request[7].
  for (int i = 0; i < 8; ++i) {
    if (!readByte(fd, stop, c)) return;
    request += c;
  }
  if (!readUntilNul(fd, stop, request)) return;  // the user ID
  const bool named = request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] != 0;
  if (named && !readUntilNul(fd, stop, request)) return;
  {
    // Recorded before any answer goes out, so a client that has seen a reply will find its request
    // in requests(). A request cut short is never recorded.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  const char granted[8] = {0, 90, 0, 0, 0, 0, 0, 0};
  char answer[8] = {static_cast<char>(version_), static_cast<char>(status_), 0, 0, 0, 0, 0, 0};
  switch (reply_) {
    case Reply::grant: {
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(relayPort_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The local connection is made before the grant is sent, so when it fails the client sees a
      // close with no reply at all.
      if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (up >= 0) ::close(up);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      sendAll(fd, granted, sizeof granted);
      relay(fd, up, stop);
      ::close(up);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    case Reply::status:
      sendAll(fd, answer, sizeof answer);
      ::shutdown(fd, SHUT_RDWR);
      return;
    case Reply::threeBytes:
      sendAll(fd, granted, 3);
      ::shutdown(fd, SHUT_RDWR);
      return;
    case Reply::silence: {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      ::poll(fds, 2, -1);  // until the client leaves or the server stops
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    case Reply::closeAtOnce:
      return;
  }
}

}  // namespace quenvar::test
