#pragma once
// Who holds the other end of a TCP connection on this machine: the local server accepts only
// processes of its own user, since the page it serves carries the API token.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quenvar {

struct IpEndpoint {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // network byte order; IPv4 in the first 4 bytes
  uint16_t port = 0;
};

enum class PeerOwner {
  sameUser,   // a process of this process's user holds the other end
  otherUser,  // another user's process, or none (the other end was already closed)
  unknown,    // the other end could not be found or the system could not be asked
};

// Looks up the socket at `remote` that is connected to `local` (this side of a connection, one
// that a server accepted or one that a client made) in the system's TCP table and compares its
// owner with this process's user. A connection that a server has yet to accept counts as its
// listener's. `error` says why when the answer is unknown. Safe from any thread; costs one
// kernel query.
PeerOwner tcpPeerOwner(const IpEndpoint& local, const IpEndpoint& remote, std::string& error);

// The same answer read from the text tables the system publishes, which costs a scan of every
// socket; tcpPeerOwner falls back to it when the kernel query is not available.
PeerOwner tcpPeerOwnerFromTables(const IpEndpoint& local, const IpEndpoint& remote,
                                 std::string& error);

// One look at the system's TCP table for a connection: its owner, and `listed` false when the
// table holds no such connection.
using PeerLook = std::function<PeerOwner(std::string& error, bool& listed)>;

// Looks again, `attempts` looks in all `pause` apart, while the connection is not listed: a
// connection just made can reach the table a moment late. Still missing after the last look, its
// owner is unknown, as any owner that cannot be told.
PeerOwner lookUntilListed(const PeerLook& look, int attempts, std::chrono::milliseconds pause,
                          std::string& error);

}  // namespace quenvar
