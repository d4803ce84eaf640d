#pragma once
// A raw HTTP/1.1 client for the local API: one request per connection, sent exactly as given
// (so tests choose every header, the Host included), and the whole reply read back.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "support/fake_http_server.hpp"

namespace quenvar::test {

struct ApiReply {
  int status = 0;  // 0 when no reply came
  HeaderList headers;
  std::string body;

  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  // The body as JSON (null when it is not).
  Json json() const;
};

// Sends `method target` with the headers given (no others but Content-Length for a body and
// "Connection: close") and reads the reply until the server closes.
ApiReply rawRequest(uint16_t port, const std::string& method, const std::string& target,
                    const HeaderList& headers, std::string_view body = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// The page's way: Host 127.0.0.1:6874 and the token; POST with a body, GET without.
struct ApiClient {
  uint16_t port = 0;
  std::string token;

  ApiReply get(const std::string& target) const;
  ApiReply postRaw(const std::string& target, std::string_view body) const;
  ApiReply post(const std::string& target, const Json& body) const;
};

// Parses a reply as received: the status line, the headers and whatever body followed them.
ApiReply parseReply(const std::string& raw);

// Reads one reply from an open connection: until its Content-Length is complete, the server
// closes, or `limit` passes (status 0 when no whole header came).
ApiReply readReply(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends one request on an open connection, leaving it open (no "Connection: close"), and reads
// the reply.
ApiReply requestOn(int fd, const std::string& method, const std::string& target,
                   const HeaderList& headers,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// Reads and keeps whatever arrives on `fd` until the server closes it or `limit` passes.
struct Drained {
  std::string data;
  bool closed = false;  // the server ended the connection (end of stream, or a reset)
};
Drained drainUntilClosed(int fd, std::chrono::milliseconds limit);

// A TCP connection to 127.0.0.1:port for tests that control the bytes and timing; -1 on
// failure. Close it with ::close.
int connectLoopback(uint16_t port);

}  // namespace quenvar::test
