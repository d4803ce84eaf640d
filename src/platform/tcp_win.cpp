/*
 * Does the same work as the POSIX half with Winsock: sockets are non-blocking, and waits happen in
 * WaitForMultipleObjects on a network event and a cancellation event. tcpDial starts Winsock,
 * resolves the host and runs connectOne on the addresses in turn; tcpSendAll and tcpReadFull call
 * waitFor only after WSAEWOULDBLOCK. Error codes travel in a local variable that waitFor
 * overwrites, because the cleanup calls could replace the thread's last error.
 */
#include "platform/tcp.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <optional>

#include "platform/win32.hpp"

namespace quenvar {

namespace {

using Clock = std::chrono::steady_clock;

// Serves Winsock codes and the results of getaddrinfo alike, since on Windows both are system
// error codes.
std::string sysErr(int code) {
  std::string s = win::errorText(static_cast<DWORD>(code));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Winsock is started once for the process; curl and Boost.Asio start it too, which only counts.
bool startWinsock() {
  // A local static is initialised once even when several threads arrive together. The result is
  // kept, so a failed start is not tried again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// An event that is set when the token is cancelled, for WaitForMultipleObjects.
class Waker {
 public:
  // Manual reset, so the event stays set after a wait has seen it and ends later waits too. If it
  // cannot be created, waitFor waits on the socket alone and checks the token at least once a
  // second.
  explicit Waker(const CancelToken& ctx) : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (event_) reg_.emplace(ctx.onCancel([e = event_] { SetEvent(e); }));
  }
  ~Waker() {
    reg_.reset();  // the callback has returned before the handle closes
    if (event_) CloseHandle(event_);
  }
  // A copy would close the same handle twice.
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  HANDLE event() const { return event_; }

 private:
  HANDLE event_;
  std::optional<CancelToken::Registration> reg_;
};

// After failed, the cause is in the code that waitFor hands back.
enum class Wait { ready, timeout, cancelled, failed };

// Waits for one of the network `events` (FD_READ, FD_WRITE, FD_CONNECT...) on `s` until
// `deadline` or cancellation. The selection is taken off again before returning, so whoever
// takes the socket over finds a plain non-blocking socket. `code` gets the event's error.
Wait waitFor(SOCKET s, long events, const Waker& waker, const CancelToken& ctx,
             Clock::time_point deadline, int& code) {
  // Clears what the caller had there, such as WSAEWOULDBLOCK, so that afterwards a value other
  // than 0 comes from this wait.
  code = 0;
  WSAEVENT ready = WSACreateEvent();
  if (ready == WSA_INVALID_EVENT) {
    code = WSAGetLastError();
    return Wait::failed;
  }
  // Starts as failed, so the branches that set only code and leave the loop report a failure.
  Wait result = Wait::failed;
  // FD_CLOSE is always added, so that a connection ended by the peer also wakes the wait.
  if (WSAEventSelect(s, ready, events | FD_CLOSE) != 0) {
    code = WSAGetLastError();
  } else {
    for (;;) {
      if (ctx.cancelled()) {
        result = Wait::cancelled;
        break;
      }
      // Measured anew on each turn against the fixed deadline; less than a whole millisecond left
      // counts as a timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result = Wait::timeout;
        break;
      }
      // The socket's event comes first, so its signal is WAIT_OBJECT_0. Without a cancellation
      // event the count is 1 and the null second handle is not looked at.
      HANDLE handles[2] = {ready, waker.event()};
      DWORD rc = WaitForMultipleObjects(waker.event() ? 2 : 1, handles, FALSE,
                                        static_cast<DWORD>(std::min<int64_t>(left.count(), 1000)));
      if (rc == WAIT_FAILED) {
        code = static_cast<int>(GetLastError());
        break;
      }
      // Checked before the socket's result, so a cancellation wins when both happen at once.
      if (ctx.cancelled()) {
        result = Wait::cancelled;
        break;
      }
      // A used-up slice of at most 1000 ms ends here and goes round again.
      if (rc != WAIT_OBJECT_0) continue;
      WSANETWORKEVENTS happened{};
      // Fetches what happened and also resets the event; otherwise an event not asked for would
      // leave it set and the loop would spin.
      if (WSAEnumNetworkEvents(s, ready, &happened) != 0) {
        code = WSAGetLastError();
        break;
      }
      // A refused connection also counts as ready, with its cause in code, so connectOne must
      // check code after the switch.
      if (happened.lNetworkEvents & FD_CONNECT) code = happened.iErrorCode[FD_CONNECT_BIT];
      // A closed connection is "ready": the next call reports the end or the error.
      if (happened.lNetworkEvents & (events | FD_CLOSE)) {
        result = Wait::ready;
        break;
      }
    }
    WSAEventSelect(s, nullptr, 0);
  }
  WSACloseEvent(ready);
  return result;
}

// The connection attempt to one resolved address.
Error connectOne(const CancelToken& ctx, const Waker& waker, const addrinfo& ai,
                 const std::string& what, Clock::time_point deadline, SOCKET& out) {
  // Non-inheritance is set as the socket is created, which leaves no moment when a child started
  // by another thread could receive it.
  SOCKET s = WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET)
    return Error::failure("dial tcp " + what + ": " + sysErr(WSAGetLastError()));
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
    int code = WSAGetLastError();
    // For a non-blocking socket this code means that the attempt is under way, not that it failed.
    if (code != WSAEWOULDBLOCK) {
      closesocket(s);
      return Error::failure("dial tcp " + what + ": " + sysErr(code));
    }
    switch (waitFor(s, FD_CONNECT, waker, ctx, deadline, code)) {
      case Wait::ready:
        break;
      case Wait::cancelled:
        closesocket(s);
        return ctx.err();
      case Wait::timeout:
        closesocket(s);
        return Error::failure("dial tcp " + what + ": i/o timeout");
      case Wait::failed:
        closesocket(s);
        return Error::failure("dial tcp " + what + ": " + sysErr(code));
    }
    if (code != 0) {
      closesocket(s);
      return Error::failure("dial tcp " + what + ": " + sysErr(code));
    }
  }
  out = s;
  return Error();
}

}  // namespace

Error tcpDial(const CancelToken& ctx, const std::string& host, int port,
              std::chrono::milliseconds limit, int64_t& socket) {
  if (ctx.cancelled()) return ctx.err();
  // Taken before the lookup, whose time therefore counts towards the limit.
  const auto deadline = Clock::now() + limit;
  // The brackets keep an IPv6 address apart from the port: "::1" and 443 give "[::1]:443", while a
  // name gives "name:443".
  const std::string what = host.find(':') != std::string::npos
                               ? "[" + host + "]:" + std::to_string(port)
                               : host + ":" + std::to_string(port);
  if (!startWinsock()) return Error::failure("dial tcp " + what + ": " + sysErr(WSAGetLastError()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0) {
    return Error::failure("dial tcp " + what + ": " + sysErr(rc));
  }
  Waker waker(ctx);
  Error last = Error::failure("dial tcp " + what + ": no address");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    SOCKET s = INVALID_SOCKET;
    last = connectOne(ctx, waker, *ai, what, deadline, s);
    if (!last) socket = static_cast<int64_t>(s);
    // Goes on to the next address only after an ordinary failure with time left.
    if (!last || last.isCancellation() || Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(list);
  return last;
}

Error tcpSendAll(const CancelToken& ctx, int64_t socket, std::string_view data,
                 Clock::time_point deadline) {
  const SOCKET s = static_cast<SOCKET>(socket);
  Waker waker(ctx);
  for (size_t sent = 0; sent < data.size();) {
    // send() takes its length as an int, so large data goes in pieces of at most 1 MiB; 2.5 MiB
    // needs at least three calls.
    const int chunk = static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20));
    int n = ::send(s, data.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int code = WSAGetLastError();
    if (n < 0 && code == WSAEWOULDBLOCK) {
      // The wait replaces code, so after a failed wait the return below reports the wait's own
      // error.
      switch (waitFor(s, FD_WRITE, waker, ctx, deadline, code)) {
        case Wait::ready:
          continue;
        case Wait::cancelled:
          return ctx.err();
        case Wait::timeout:
          return Error::failure("write: i/o timeout");
        case Wait::failed:
          break;
      }
    }
    return Error::failure("write: " + sysErr(code));
  }
  return Error();
}

Error tcpReadFull(const CancelToken& ctx, int64_t socket, char* out, size_t n,
                  Clock::time_point deadline) {
  const SOCKET s = static_cast<SOCKET>(socket);
  Waker waker(ctx);
  for (size_t got = 0; got < n;) {
    // The limit keeps the length within an int and never exceeds what is missing, so later bytes
    // stay in the socket.
    const int chunk = static_cast<int>(std::min<size_t>(n - got, 1 << 20));
    int r = ::recv(s, out + got, chunk, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // Zero means that the peer closed its side; got tells a clean end before any byte from one in
    // the middle.
    if (r == 0) return Error::failure(got == 0 ? "EOF" : "unexpected EOF");
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
      switch (waitFor(s, FD_READ, waker, ctx, deadline, code)) {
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
    return Error::failure(sysErr(code));
  }
  return Error();
}

int64_t tcpOpenSocket(int family, int type, int protocol) {
  // No socket can be made before Winsock runs, so a failed start looks like a refused socket.
  if (!startWinsock()) return -1;
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int64_t>(s);
}

void tcpClaimListenAddress(int64_t socket) {
  const BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

void tcpClose(int64_t socket) {
  // INVALID_SOCKET becomes -1 as int64_t, so a socket that was never opened is ignored here.
  if (socket >= 0) closesocket(static_cast<SOCKET>(socket));
}

}  // namespace quenvar
