// The owner of the other end of a loopback connection, from the system's TCP table.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/peer.hpp"
#include "support.hpp"

namespace quenvar {
namespace {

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

IpEndpoint ownEnd(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  return endpointOf(ss);
}

IpEndpoint otherEnd(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len);
  return endpointOf(ss);
}

TEST(WindowsPeer, FindsTheUserOfTheOtherEndOfALoopbackConnection) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  int len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SOCKET accepted = accept(listener, nullptr, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);

  // Wine's TCP table names no owning process (always 0, as for a closed connection): there the
  // rows are still found, and their owner reads as nobody's.
  const PeerOwner want = test::underWine() ? PeerOwner::otherUser : PeerOwner::sameUser;
  std::string error;
  EXPECT_EQ(tcpPeerOwner(ownEnd(accepted), otherEnd(accepted), error), want) << error;
  EXPECT_EQ(tcpPeerOwner(ownEnd(client), otherEnd(client), error), want) << error;

  // A port nobody is connected from.
  IpEndpoint nobody = otherEnd(accepted);
  nobody.port = static_cast<uint16_t>(nobody.port == 1 ? 2 : 1);
  error.clear();
  EXPECT_EQ(tcpPeerOwner(ownEnd(accepted), nobody, error), PeerOwner::unknown);
  EXPECT_FALSE(error.empty());

  closesocket(accepted);
  closesocket(client);
  closesocket(listener);
  WSACleanup();
}

TEST(WindowsPeer, TellsTheUserOfAProcessFromItsToken) {
  std::string error;
  EXPECT_EQ(win::processOwner(GetCurrentProcessId(), error), PeerOwner::sameUser);
  EXPECT_EQ(win::processOwner(0, error), PeerOwner::otherUser);

  // A child of this process runs as this user; its token is read, not its process ID.
  win::ChildOptions options;
  HANDLE child = win::startChild({test::selfPath(), "--child-sleep", "30000"}, options);
  ASSERT_NE(child, nullptr);
  const DWORD pid = GetProcessId(child);
  EXPECT_EQ(win::processOwner(pid, error), PeerOwner::sameUser) << error;
  TerminateProcess(child, 0);
  WaitForSingleObject(child, 5000);
  CloseHandle(child);
}

}  // namespace
}  // namespace quenvar
