#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/desktop.hpp"
#include "platform/peer.hpp"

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

// A socket with no inode is held by no process any more (closed, or in TIME_WAIT, where the
// kernel reports the owner as 0), except an established one: that one still waits in its
// listener's queue to be accepted and carries the listener's owner.
PeerOwner ownerOf(uint32_t uid, uint64_t inode, unsigned state) {
  if (inode == 0 && state != TCP_ESTABLISHED) return PeerOwner::otherUser;
  return uid == ::geteuid() ? PeerOwner::sameUser : PeerOwner::otherUser;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

enum class Query { answered, notFound, unavailable };

// One exact lookup of the peer's socket through NETLINK_SOCK_DIAG: the kernel finds it by its
// four-tuple in its hash table, so the cost does not grow with the number of sockets.
Query askKernel(const IpEndpoint& local, const IpEndpoint& remote, PeerOwner& owner,
                std::string& error) {
  Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) {
    error = std::string("sock_diag: ") + std::strerror(errno);
    return Query::unavailable;
  }
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = remote.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is our remote end, its destination our local end.
  msg.req.id.idiag_sport = htons(remote.port);
  msg.req.id.idiag_dport = htons(local.port);
  const size_t addrBytes = remote.v6 ? 16 : 4;
  std::memcpy(msg.req.id.idiag_src, remote.address.data(), addrBytes);
  std::memcpy(msg.req.id.idiag_dst, local.address.data(), addrBytes);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    error = std::string("sock_diag: ") + std::strerror(errno);
    return Query::unavailable;
  }
  // The kernel answers within sendto; the reply is already queued.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error = std::string("sock_diag: ") + std::strerror(errno);
    return Query::unavailable;
  }
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) {
    error = "sock_diag: short reply";
    return Query::unavailable;
  }
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (e->error == -ENOENT) return Query::notFound;
    error = std::string("sock_diag: ") + std::strerror(-e->error);
    return Query::unavailable;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    error = "sock_diag: unexpected reply";
    return Query::unavailable;
  }
  const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The lookup falls back to listening sockets; only the connected peer itself counts.
  if (d->idiag_state == TCP_LISTEN || ntohs(d->id.idiag_dport) != local.port ||
      ntohs(d->id.idiag_sport) != remote.port) {
    return Query::notFound;
  }
  owner = ownerOf(d->idiag_uid, d->idiag_inode, d->idiag_state);
  return Query::answered;
}

uint32_t hexWord(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
  }
  return v;
}

// "0100007F:1AD2": the address as the kernel's 32-bit words in this machine's byte order, then
// the port in hexadecimal.
bool parseTableEndpoint(std::string_view s, bool v6, IpEndpoint& out) {
  const size_t words = v6 ? 4 : 1;
  if (s.size() != words * 8 + 5 || s[words * 8] != ':') return false;
  out.v6 = v6;
  out.address.fill(0);
  for (size_t i = 0; i < words; ++i) {
    const uint32_t w = hexWord(s.substr(i * 8, 8));
    std::memcpy(out.address.data() + i * 4, &w, 4);
  }
  out.port = static_cast<uint16_t>(hexWord(s.substr(words * 8 + 1)));
  return true;
}

}  // namespace

PeerOwner tcpPeerOwnerFromTables(const IpEndpoint& local, const IpEndpoint& remote,
                                 std::string& error) {
  bool readAny = false;
  // An IPv4 peer may hold an IPv6 socket with a mapped address, listed in tcp6 only.
  for (const auto& [path, v6] : {std::pair{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}}) {
    std::string text;
    if (!readFile(path, text)) continue;
    std::istringstream table(text);
    readAny = true;
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, own, peer, state, queues, timer, retransmits, timeout;
      uint32_t uid = 0;
      uint64_t inode = 0;
      fields >> slot >> own >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (!fields) continue;
      IpEndpoint sockLocal, sockRemote;
      if (!parseTableEndpoint(own, v6, sockLocal) || !parseTableEndpoint(peer, v6, sockRemote)) {
        continue;
      }
      if (sameEndpoint(sockLocal, remote) && sameEndpoint(sockRemote, local) &&
          hexWord(state) != TCP_LISTEN) {
        return ownerOf(uid, inode, hexWord(state));
      }
    }
  }
  error = readAny ? "no such connection in the TCP tables" : "TCP tables not readable";
  return PeerOwner::unknown;
}

PeerOwner tcpPeerOwner(const IpEndpoint& local, const IpEndpoint& remote, std::string& error) {
  PeerOwner owner = PeerOwner::unknown;
  switch (askKernel(local, remote, owner, error)) {
    case Query::answered:
      return owner;
    case Query::notFound:
      error = "no such connection in the TCP table";
      return PeerOwner::unknown;
    case Query::unavailable:
      break;
  }
  std::string tableError;
  owner = tcpPeerOwnerFromTables(local, remote, tableError);
  if (owner == PeerOwner::unknown) error += "; " + tableError;
  return owner;
}

}  // namespace quenvar
