// The network test helpers themselves, checked with a plain blocking socket client and curl.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "support/fake_http_server.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::FakeHttpServer;
using test::FakeRequest;

// A blocking HTTP/1.1 client on one TCP connection to 127.0.0.1, enough to read responses
// that carry a Content-Length.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool get(const std::string& target, const std::string& extraHeaders = "") {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
    return ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }

  // One response, head and body; "" when none arrived within `limit` (lastError() tells why).
  std::string readResponse(std::chrono::milliseconds limit = 5s) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return "";
    }
    size_t length = 0;
    std::string head = buf_.substr(0, headEnd + 4);
    if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (buf_.size() < head.size() + length) {
      if (!readMore()) return "";
    }
    std::string response = buf_.substr(0, head.size() + length);
    buf_.erase(0, response.size());
    return response;
  }

  int lastError() const { return lastError_; }

 private:
  bool readMore() {
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    lastError_ = got < 0 ? errno : 0;
    if (got <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  int lastError_ = 0;
  std::string buf_;
};

std::string bodyOf(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST(FakeHttpServer, AnswersWithTheHandlersResponseAndRecordsTheRequest) {
  FakeHttpServer server;
  server.on("/file", [](const FakeRequest& req, FakeConnection& conn) {
    conn.sendResponse(200, {{"X-Range-Seen", req.header("range")}}, "hello");
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.get("/file?x=1", "Range: bytes=0-\r\n"));
  std::string response = client.readResponse();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_NE(response.find("X-Range-Seen: bytes=0-\r\n"), std::string::npos) << response;
  EXPECT_NE(response.find("Content-Length: 5\r\n"), std::string::npos) << response;
  EXPECT_EQ(bodyOf(response), "hello");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/file?x=1");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_EQ(requests[0].header("RANGE"), "bytes=0-");
  EXPECT_FALSE(requests[0].has("Authorization"));
}

TEST(FakeHttpServer, KeepsTheConnectionAliveAndAnswers404ToUnknownPaths) {
  FakeHttpServer server;
  server.on("/a",
            [](const FakeRequest&, FakeConnection& conn) { conn.sendResponse(200, {}, "first"); });
  RawClient client(server.port());
  ASSERT_TRUE(client.get("/a"));
  EXPECT_EQ(bodyOf(client.readResponse()), "first");
  ASSERT_TRUE(client.get("/elsewhere"));
  EXPECT_TRUE(client.readResponse().starts_with("HTTP/1.1 404 Not Found\r\n"));

  EXPECT_EQ(server.connections(), 1);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/elsewhere");
  EXPECT_EQ(requests[1].connection, requests[0].connection);
}

TEST(FakeHttpServer, HoldLeavesTheRequestUnansweredUntilTheClientLeaves) {
  std::atomic<bool> released{false};  // outlives the server, whose handler sets it
  FakeHttpServer server;
  server.on("/stall", [&](const FakeRequest&, FakeConnection& conn) {
    conn.hold();
    released = true;
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.get("/stall"));
  EXPECT_EQ(client.readResponse(300ms), "");
  EXPECT_TRUE(client.lastError() == EAGAIN || client.lastError() == EWOULDBLOCK);
  EXPECT_FALSE(released);
  client.close();
  EXPECT_TRUE(test::waitUntil(2s, [&] { return released.load(); }));
}

TEST(FakeHttpServer, ResetAbortsTheConnection) {
  FakeHttpServer server;
  server.on("/reset", [](const FakeRequest&, FakeConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    conn.sleepFor(50ms);
    conn.reset();
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.get("/reset"));
  EXPECT_EQ(client.readResponse(), "");
  EXPECT_EQ(client.lastError(), ECONNRESET);
}

// Runs curl against 127.0.0.1 only (no proxy, no ~/.curlrc); the body and head go to files.
int curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-q", "-sS", "--noproxy", "*", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ChildProcess child(argv);
  return child.waitExit(15s).value_or(-1);
}

TEST(Nginx, ServesAFileFromItsRootOverHttp) {
  test::Nginx nginx;
  test::writeText(nginx.root() + "/hello.txt", "hello from nginx\n");
  EXPECT_EQ(nginx.url("/hello.txt"),
            "http://127.0.0.1:" + std::to_string(nginx.port()) + "/hello.txt");
  RawClient client(nginx.port());
  ASSERT_TRUE(client.get("/hello.txt"));
  std::string response = client.readResponse();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_EQ(bodyOf(response), "hello from nginx\n");
}

TEST(Nginx, ServesHttpsWithACertificateFromItsOwnCa) {
  test::TempHome out;
  test::Nginx nginx({.tls = true});
  test::writeText(nginx.root() + "/secure.txt", "over tls\n");
  ASSERT_TRUE(nginx.url("/secure.txt").starts_with("https://127.0.0.1:"));
  ASSERT_EQ(
      curl({"--cacert", nginx.caFile(), "-o", out.path() + "/body", nginx.url("/secure.txt")}), 0);
  EXPECT_EQ(test::readText(out.path() + "/body"), "over tls\n");
  // Without the CA the certificate is not trusted.
  EXPECT_EQ(
      curl({"--stderr", "/dev/null", "-o", out.path() + "/untrusted", nginx.url("/secure.txt")}),
      60);  // curl's "peer certificate cannot be authenticated"
}

TEST(Nginx, ServerConfigCanTurnOnGzip) {
  test::TempHome out;
  test::Nginx nginx(
      {.serverConfig = "location /gz/ { gzip on; gzip_types *; gzip_min_length 0; }"});
  std::string text(4096, 'a');
  test::writeText(nginx.root() + "/gz/data.txt", text);
  ASSERT_EQ(curl({"-H", "Accept-Encoding: gzip", "-D", out.path() + "/head", "-o",
                  out.path() + "/body", nginx.url("/gz/data.txt")}),
            0);
  EXPECT_NE(test::readText(out.path() + "/head").find("Content-Encoding: gzip"), std::string::npos);
  std::string body = test::readText(out.path() + "/body");
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(body.size(), text.size());
}

}  // namespace
}  // namespace quenvar
