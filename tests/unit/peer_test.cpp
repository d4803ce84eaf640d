// The owner of the other end of a loopback connection, through the kernel's socket query and
// through the text tables, on real connections.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer.hpp"
#include "support/process.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;

IpEndpoint endpointOf(const sockaddr_storage& ss) {
  IpEndpoint e;
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    e.v6 = true;
    std::memcpy(e.address.data(), &a.sin6_addr, 16);
    e.port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(e.address.data(), &a.sin_addr, 4);
    e.port = ntohs(a.sin_port);
  }
  return e;
}

IpEndpoint ownEnd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return endpointOf(ss);
}

IpEndpoint otherEnd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return endpointOf(ss);
}

// A loopback listener of the family of `address` ("127.0.0.1" or "::1"); -1 when unavailable.
int listenOn(const char* address) {
  const bool v6 = std::strchr(address, ':') != nullptr;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    len = sizeof a;
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int connectTo(int listener) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Both lookups, which must agree.
PeerOwner ownerOf(const IpEndpoint& local, const IpEndpoint& remote) {
  std::string error, tableError;
  const PeerOwner kernel = tcpPeerOwner(local, remote, error);
  const PeerOwner tables = tcpPeerOwnerFromTables(local, remote, tableError);
  EXPECT_EQ(kernel, tables);
  if (kernel == PeerOwner::unknown) {
    EXPECT_FALSE(error.empty());
  }
  return kernel;
}

TEST(PeerOwner, FindsTheUserOfTheOtherEndOfALoopbackConnection) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    int listener = listenOn(address);
    if (listener < 0) {
      ASSERT_STRNE(address, "127.0.0.1");
      continue;  // no IPv6 loopback here
    }
    int client = connectTo(listener);
    ASSERT_GE(client, 0);
    // Before the server accepts it, the connection counts as its listener's.
    EXPECT_EQ(ownerOf(ownEnd(client), otherEnd(client)), PeerOwner::sameUser);
    int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(ownerOf(ownEnd(accepted), otherEnd(accepted)), PeerOwner::sameUser);
    EXPECT_EQ(ownerOf(ownEnd(client), otherEnd(client)), PeerOwner::sameUser);

    // A port nobody is connected from.
    IpEndpoint nobody = otherEnd(accepted);
    nobody.port = static_cast<uint16_t>(nobody.port == 1 ? 2 : 1);
    EXPECT_EQ(ownerOf(ownEnd(accepted), nobody), PeerOwner::unknown);

    // A client that has closed its end is held by no process at all.
    ::close(client);
    EXPECT_EQ(ownerOf(ownEnd(accepted), otherEnd(accepted)), PeerOwner::otherUser);
    ::close(accepted);
    ::close(listener);
  }
}

TEST(PeerOwner, TellsAnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  int listener = listenOn("127.0.0.1");
  ASSERT_GE(listener, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ownEnd(listener).port) + "/";
  test::ChildProcess curl({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "curl", "-s", "--max-time", "10", "-o", "/dev/null", url});
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(ownerOf(ownEnd(accepted), otherEnd(accepted)), PeerOwner::otherUser);
  ::close(accepted);
  ::close(listener);
}

TEST(PeerOwner, LooksAgainOnlyWhileTheConnectionIsNotListed) {
  // Each case: what successive looks find (nullopt: not listed), what is answered, how many
  // looks it took.
  using Look = std::optional<PeerOwner>;
  struct Case {
    std::vector<Look> looks;
    PeerOwner want;
    size_t taken;
  };
  for (const Case& c : std::vector<Case>{
           {{PeerOwner::sameUser}, PeerOwner::sameUser, 1},
           {{PeerOwner::otherUser}, PeerOwner::otherUser, 1},
           // Listed, but its process cannot be read: no second look, and never accepted.
           {{PeerOwner::unknown, PeerOwner::sameUser}, PeerOwner::unknown, 1},
           {{std::nullopt, std::nullopt, PeerOwner::sameUser}, PeerOwner::sameUser, 3},
           {{std::nullopt, PeerOwner::otherUser}, PeerOwner::otherUser, 2},
           {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, PeerOwner::unknown, 3},
       }) {
    size_t taken = 0;
    std::string error = "earlier";
    const auto start = std::chrono::steady_clock::now();
    const PeerOwner owner = lookUntilListed(
        [&](std::string& lookError, bool& listed) {
          const Look found = c.looks.at(taken++);
          listed = found.has_value();
          if (found == PeerOwner::unknown || !listed) lookError = "look " + std::to_string(taken);
          return found.value_or(PeerOwner::unknown);
        },
        3, 5ms, error);
    EXPECT_EQ(owner, c.want);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(error, owner == PeerOwner::unknown ? "look " + std::to_string(taken) : "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, (c.taken - 1) * 5ms);
  }
}

}  // namespace
}  // namespace quenvar
