#pragma once
// Keeps a rate-limited connection from receiving far ahead of its reader. The system's receive
// buffer accepts data whether or not the program reads it, so a limit enforced only by reading
// slowly is exceeded at the wire by whatever the buffers hold.

#include <cstdint>

namespace quenvar {

// Bounds what the peer may send on `socket` before it is read, for a connection that is meant
// to carry `bytesPerSecond`: about 10 ms of data (at least 2 KiB), or two round trips once the
// connection knows its round-trip time, so a distant server is not slowed below the rate. Works
// before and after connect; a failure leaves the system's default.
void limitReceiveWindow(int socket, int64_t bytesPerSecond);

// The receive window limitReceiveWindow starts from for a connection of `bytesPerSecond`.
int receiveWindowFor(int64_t bytesPerSecond);
// The same once the connection's round-trip time is known (0: not known yet).
int receiveWindowFor(int64_t bytesPerSecond, int64_t rttMicros);

}  // namespace quenvar
