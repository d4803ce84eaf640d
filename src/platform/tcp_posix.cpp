/*
 * Dials, reads and writes TCP sockets that never block, so that each wait for the network happens
 * in poll(), next to an eventfd that a cancelled token makes readable. tcpDial resolves the host
 * and gives the addresses to connectOne one by one; tcpSendAll and tcpReadFull try the call first
 * and go to waitFor only when the system says it would block. All three build one Waker per call
 * and measure time against a fixed deadline, so retries never extend it.
 */
#include "platform/tcp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace quenvar {

namespace {

using Clock = std::chrono::steady_clock;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Takes the code as an argument because errno may change before the text is made; "Connection
// refused" becomes "connection refused".
std::string sysErr(int err) {
  return lowerFirst(std::strerror(err));
}

// An eventfd that becomes readable when the token is cancelled, for poll().
class Waker {
 public:
  // Without an eventfd nothing is registered, and waitFor notices a cancellation at its next
  // one-second turn instead. Nothing reads the eventfd back, so once written it stays readable for
  // later waits too.
  explicit Waker(const CancelToken& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      reg_.emplace(ctx.onCancel([fd = fd_] {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      }));
    }
  }
  ~Waker() {
    reg_.reset();  // the callback has returned before the descriptor closes
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<CancelToken::Registration> reg_;
};

// Ready means only that the next call on the socket has something to report, which may be an
// error. After failed, the cause is in errno.
enum class Wait { ready, timeout, cancelled, failed };

// Waits for `events` on `fd` until `deadline` or cancellation.
Wait waitFor(int fd, short events, const Waker& waker, const CancelToken& ctx,
             Clock::time_point deadline) {
  for (;;) {
    if (ctx.cancelled()) return Wait::cancelled;
    // Recomputed on each turn, so interrupted or sliced waits still end at the deadline. The cast
    // drops fractions: 0.9 ms left counts as 0 and is a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::timeout;
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    // At most a second per turn, which keeps the value within an int and bounds the delay when
    // there is no eventfd to wake the poll.
    int n = ::poll(fds, waker.fd() >= 0 ? 2 : 1,
                   static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::failed;
    if (ctx.cancelled()) return Wait::cancelled;
    // Any event counts, including POLLERR and POLLHUP, which poll reports unasked. With only the
    // slice used up, the loop goes round again.
    if (n > 0 && fds[0].revents != 0) return Wait::ready;
  }
}

// The connection attempt to one resolved address.
Error connectOne(const CancelToken& ctx, const Waker& waker, const addrinfo& ai,
                 const std::string& what, Clock::time_point deadline, int& out) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return Error::failure("dial tcp " + what + ": " + sysErr(errno));
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error::failure("dial tcp " + what + ": " + sysErr(err));
  }
  if (rc != 0) {
    switch (waitFor(fd, POLLOUT, waker, ctx, deadline)) {
      case Wait::ready:
        break;
      case Wait::cancelled:
        ::close(fd);
        return ctx.err();
      case Wait::timeout:
        ::close(fd);
        return Error::failure("dial tcp " + what + ": i/o timeout");
      case Wait::failed: {
        int err = errno;
        ::close(fd);
        return Error::failure("dial tcp " + what + ": " + sysErr(err));
      }
    }
    // Writable says only that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return Error::failure("dial tcp " + what + ": " + sysErr(err));
    }
  }
  out = fd;
  return Error();
}

}  // namespace

Error tcpDial(const CancelToken& ctx, const std::string& host, int port,
              std::chrono::milliseconds limit, int64_t& socket) {
  if (ctx.cancelled()) return ctx.err();
  // Set before the name lookup, so a lookup of 3 s out of a limit of 10 s leaves 7 s for
  // connecting.
  const auto deadline = Clock::now() + limit;
  // A colon means an IPv6 address, which needs brackets to set off the port: "::1" and 80 give
  // "[::1]:80".
  const std::string what = host.find(':') != std::string::npos
                               ? "[" + host + "]:" + std::to_string(port)
                               : host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
    return Error::failure("dial tcp " + what + ": " + lowerFirst(::gai_strerror(rc)));
  }
  Waker waker(ctx);
  Error last = Error::failure("dial tcp " + what + ": no address");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = -1;
    last = connectOne(ctx, waker, *ai, what, deadline, fd);
    // An Error tests true when it holds a failure, so the caller's socket is written only on
    // success.
    if (!last) socket = fd;
    // A refused address leads to the next one; success, cancellation or a spent deadline ends the
    // search. The error returned is that of the last address tried.
    if (!last || last.isCancellation() || Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  return last;
}

Error tcpSendAll(const CancelToken& ctx, int64_t socket, std::string_view data,
                 Clock::time_point deadline) {
  const int fd = static_cast<int>(socket);
  Waker waker(ctx);
  for (size_t sent = 0; sent < data.size();) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      switch (waitFor(fd, POLLOUT, waker, ctx, deadline)) {
        case Wait::ready:
          continue;
        case Wait::cancelled:
          return ctx.err();
        case Wait::timeout:
          return Error::failure("write: i/o timeout");
        // The break leaves only the switch; the return below then reports the errno that poll set.
        case Wait::failed:
          break;
      }
    }
    return Error::failure("write: " + sysErr(errno));
  }
  return Error();
}

Error tcpReadFull(const CancelToken& ctx, int64_t socket, char* out, size_t n,
                  Clock::time_point deadline) {
  const int fd = static_cast<int>(socket);
  Waker waker(ctx);
  for (size_t got = 0; got < n;) {
    // Asks for no more than is still missing, so bytes after the first n stay in the socket for
    // the next reader.
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Error::failure(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      switch (waitFor(fd, POLLIN, waker, ctx, deadline)) {
        case Wait::ready:
          continue;
        case Wait::cancelled:
          return ctx.err();
        case Wait::timeout:
          return Error::failure("i/o timeout");
        case Wait::failed:
          break;
      }
    }
    return Error::failure(sysErr(errno));
  }
  return Error();
}

int64_t tcpOpenSocket(int family, int type, int protocol) {
  // Unlike the sockets of connectOne, this one is blocking.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void tcpClaimListenAddress(int64_t socket) {
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void tcpClose(int64_t socket) {
  if (socket >= 0) ::close(static_cast<int>(socket));
}

}  // namespace quenvar
