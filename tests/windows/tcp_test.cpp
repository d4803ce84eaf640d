// The proxy dialer's TCP calls on Winsock: waits that end at the data, the deadline, the peer's
// close or a cancellation, and large writes that must wait for the peer to read.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/http_server.hpp"
#include "base/cancel.hpp"
#include "platform/tcp.hpp"
#include "support.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 with a port of its own.
class Listener {
 public:
  Listener() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s_, 4);
    int len = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { closesocket(s_); }
  int port() const { return port_; }
  SOCKET accept() const { return ::accept(s_, nullptr, nullptr); }

 private:
  SOCKET s_;
  int port_ = 0;
};

TEST(WindowsTcp, ReadsWaitForDataTheDeadlineTheCloseOrACancel) {
  Listener listener;
  int64_t conn = -1;
  ASSERT_FALSE(tcpDial(CancelToken(), "127.0.0.1", listener.port(), 5s, conn));
  SOCKET peer = listener.accept();
  ASSERT_NE(peer, INVALID_SOCKET);

  // Data that comes later, in two pieces.
  std::thread writer([peer] {
    std::this_thread::sleep_for(200ms);
    send(peer, "hel", 3, 0);
    std::this_thread::sleep_for(100ms);
    send(peer, "lo", 2, 0);
  });
  char buf[5];
  EXPECT_FALSE(tcpReadFull(CancelToken(), conn, buf, 5, Clock::now() + 10s));
  writer.join();
  EXPECT_EQ(std::string(buf, 5), "hello");

  Error err = tcpReadFull(CancelToken(), conn, buf, 1, Clock::now() + 300ms);
  EXPECT_EQ(err.message(), "i/o timeout");

  CancelToken ctx;
  auto start = Clock::now();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  err = tcpReadFull(ctx, conn, buf, 1, Clock::now() + 30s);
  canceller.join();
  EXPECT_TRUE(err.isCancellation()) << err.message();
  EXPECT_LT(Clock::now() - start, 5s);

  send(peer, "x", 1, 0);
  closesocket(peer);
  EXPECT_EQ(tcpReadFull(CancelToken(), conn, buf, 2, Clock::now() + 10s).message(),
            "unexpected EOF");
  EXPECT_EQ(tcpReadFull(CancelToken(), conn, buf, 1, Clock::now() + 10s).message(), "EOF");
  tcpClose(conn);
}

TEST(WindowsTcp, LargeWriteWaitsForTheReaderAndRefusedDialSaysWhere) {
  Listener listener;
  int64_t conn = -1;
  ASSERT_FALSE(tcpDial(CancelToken(), "localhost", listener.port(), 5s, conn));
  SOCKET peer = listener.accept();
  // More than the system buffers hold, so sending must wait until the peer reads.
  const std::string data(32 << 20, 'q');
  size_t received = 0;
  std::thread reader([peer, &received] {
    std::this_thread::sleep_for(300ms);
    std::string buf(1 << 16, '\0');
    for (int n; (n = recv(peer, buf.data(), static_cast<int>(buf.size()), 0)) > 0;) received += n;
  });
  EXPECT_FALSE(tcpSendAll(CancelToken(), conn, data, Clock::now() + 60s));
  tcpClose(conn);
  reader.join();
  closesocket(peer);
  EXPECT_EQ(received, data.size());

  int port = 0;
  {
    Listener closed;  // a port that refuses once its listener is gone
    port = closed.port();
  }
  Error err = tcpDial(CancelToken(), "127.0.0.1", port, 5s, conn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << err.message();
}

TEST(WindowsTcp, NoOtherSocketBindsTheServersAddress) {
  auto server = HttpServer::listen(0, {}, [](const IpEndpoint&, const IpEndpoint&, std::string&) {
    return PeerOwner::sameUser;
  });
  ASSERT_NE(server, nullptr);
  const uint16_t port = server->port();
  // Another program asking to share the address, as SO_REUSEADDR lets it on Windows.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL on = TRUE;
  ASSERT_EQ(
      setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on),
      0);
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  closesocket(other);

  // Once it has gone, a new server takes the address at once.
  server.reset();
  server = HttpServer::listen(port, {}, [](const IpEndpoint&, const IpEndpoint&, std::string&) {
    return PeerOwner::sameUser;
  });
  EXPECT_NE(server, nullptr);
}

}  // namespace
}  // namespace quenvar
