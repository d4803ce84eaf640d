// The owner of a local TCP connection's other end on Windows: the process that the system's TCP
// table names for that socket, and the user its token carries.

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs first.
#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/peer.hpp"
#include "platform/win32.hpp"

namespace quenvar {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The IPv4 address of an IPv4 endpoint or of an IPv4-mapped IPv6 one.
bool v4Address(const IpEndpoint& e, std::array<uint8_t, 4>& out) {
  const uint8_t* at = e.address.data();
  if (e.v6) {
    if (std::memcmp(at, kMappedPrefix.data(), kMappedPrefix.size()) != 0) return false;
    at += 12;
  }
  std::memcpy(out.data(), at, 4);
  return true;
}

// Same address and port, an IPv4 address matching its IPv4-mapped IPv6 form.
bool sameEndpoint(const IpEndpoint& a, const IpEndpoint& b) {
  if (a.port != b.port) return false;
  std::array<uint8_t, 4> a4, b4;
  const bool aIs4 = v4Address(a, a4);
  const bool bIs4 = v4Address(b, b4);
  if (aIs4 || bIs4) return aIs4 && bIs4 && a4 == b4;
  return a.address == b.address;
}

IpEndpoint endpoint4(DWORD address, DWORD port) {
  IpEndpoint e;
  std::memcpy(e.address.data(), &address, 4);  // already in network byte order
  e.port = ntohs(static_cast<u_short>(port));
  return e;
}

IpEndpoint endpoint6(const UCHAR* address, DWORD port) {
  IpEndpoint e;
  e.v6 = true;
  std::memcpy(e.address.data(), address, 16);
  e.port = ntohs(static_cast<u_short>(port));
  return e;
}

// The connected sockets of one address family, each with the process that owns it.
bool tcpTable(ULONG family, std::vector<char>& table, std::string& error) {
  DWORD size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    table.resize(size);
    const DWORD rc = GetExtendedTcpTable(size ? table.data() : nullptr, &size, FALSE, family,
                                         TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return true;
    if (rc != ERROR_INSUFFICIENT_BUFFER) {
      error = "tcp table: " + win::errorText(rc);
      return false;
    }
    // The table grew between the two calls: ask again with the new size.
  }
  error = "tcp table: keeps growing";
  return false;
}

struct HandleCloser {
  void operator()(void* h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID in a token.
std::vector<char> tokenUser(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) buf.clear();
  return buf;
}

PSID sidOf(std::vector<char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

}  // namespace

PeerOwner win::processOwner(DWORD pid, std::string& error) {
  if (pid == 0) return PeerOwner::otherUser;  // closed, waiting out TIME_WAIT
  if (pid == GetCurrentProcessId()) return PeerOwner::sameUser;
  static std::vector<char> own = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::vector<char>();
    Handle closer(token);
    return tokenUser(token);
  }();
  if (own.empty()) {
    error = "own token: not readable";
    return PeerOwner::unknown;
  }
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    error = "process " + std::to_string(pid) + ": " + win::errorText(GetLastError());
    return PeerOwner::unknown;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
    error = "token of process " + std::to_string(pid) + ": " + win::errorText(GetLastError());
    return PeerOwner::unknown;
  }
  Handle tokenCloser(token);
  std::vector<char> user = tokenUser(token);
  if (user.empty()) {
    error = "token of process " + std::to_string(pid) + ": no user";
    return PeerOwner::unknown;
  }
  return EqualSid(sidOf(user), sidOf(own)) ? PeerOwner::sameUser : PeerOwner::otherUser;
}

namespace {

// One look at both tables; `listed` false when neither holds the connection.
PeerOwner lookInTables(const IpEndpoint& local, const IpEndpoint& remote, std::string& error,
                       bool& listed) {
  // The peer's socket: its own end is our remote end, its other end our local end. A
  // dual-stack socket may be listed in either table.
  listed = true;
  std::vector<char> table;
  if (!tcpTable(AF_INET, table, error)) return PeerOwner::unknown;
  const auto* t4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < t4->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = t4->table[i];
    if (sameEndpoint(endpoint4(row.dwLocalAddr, row.dwLocalPort), remote) &&
        sameEndpoint(endpoint4(row.dwRemoteAddr, row.dwRemotePort), local)) {
      return win::processOwner(row.dwOwningPid, error);
    }
  }
  if (!tcpTable(AF_INET6, table, error)) return PeerOwner::unknown;
  const auto* t6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < t6->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = t6->table[i];
    if (sameEndpoint(endpoint6(row.ucLocalAddr, row.dwLocalPort), remote) &&
        sameEndpoint(endpoint6(row.ucRemoteAddr, row.dwRemotePort), local)) {
      return win::processOwner(row.dwOwningPid, error);
    }
  }
  listed = false;
  error = "no such connection in the TCP table";
  return PeerOwner::unknown;
}

// Wine lists a fresh connection late now and then (a few in a hundred under load).
constexpr int kTableLooks = 5;
constexpr std::chrono::milliseconds kTableLookPause{2};

}  // namespace

PeerOwner tcpPeerOwnerFromTables(const IpEndpoint& local, const IpEndpoint& remote,
                                 std::string& error) {
  bool listed;
  return lookInTables(local, remote, error, listed);
}

PeerOwner tcpPeerOwner(const IpEndpoint& local, const IpEndpoint& remote, std::string& error) {
  // The system's table is the one way to ask here.
  return lookUntilListed(
      [&](std::string& lookError, bool& listed) {
        return lookInTables(local, remote, lookError, listed);
      },
      kTableLooks, kTableLookPause, error);
}

}  // namespace quenvar
