#pragma once
// Plain TCP connections whose every wait ends at once when a cancellation token is cancelled,
// for the program's own proxy dialer. Every socket made here is closed in child processes. Sockets
// are held as int64_t (a descriptor here, a SOCKET on Windows), left non-blocking for the HTTP
// client that takes them over.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace quenvar {

// Connects to `host` (a name or an IP address, no brackets) at `port` within `limit`. Errors
// read "dial tcp host:port: cause"; a cancelled token gives its own error.
Error tcpDial(const CancelToken& ctx, const std::string& host, int port,
              std::chrono::milliseconds limit, int64_t& socket);
// Writes all of `data` before `deadline`; errors read "write: cause".
Error tcpSendAll(const CancelToken& ctx, int64_t socket, std::string_view data,
                 std::chrono::steady_clock::time_point deadline);
// Reads exactly `n` bytes before `deadline`. The causes: "EOF" (nothing came), "unexpected EOF"
// (fewer came), "i/o timeout", or the system's text.
Error tcpReadFull(const CancelToken& ctx, int64_t socket, char* out, size_t n,
                  std::chrono::steady_clock::time_point deadline);
void tcpClose(int64_t socket);
// A new socket (as socket() takes its arguments) that child processes do not inherit; -1 when
// the system refuses one.
int64_t tcpOpenSocket(int family, int type, int protocol);
// Claims a listening socket's address, before it is bound: here a restart may bind while old
// connections wait out TIME_WAIT (a live listener still wins); on Windows, where reusing an
// address lets another socket bind the same port, no other socket may bind it.
void tcpClaimListenAddress(int64_t socket);

}  // namespace quenvar
