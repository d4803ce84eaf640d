/*
 * Speaks HTTP/1.1 over plain loopback sockets so that tests control every byte sent. A request is
 * put together as text and written by sendAll, then the answer piles up in one string until
 * complete() accepts it, the peer closes or the deadline passes. parseReply turns that string into
 * an ApiReply, and a status of 0 stands for a failed connection, a failed send or a missing header
 * alike. rawRequest opens and closes its own socket, while readReply, requestOn and
 * drainUntilClosed work on a descriptor that the caller owns and must close.
 */
#include "support/api_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/strings.hpp"

namespace quenvar::test {

namespace {

// One send may take only part of the data, so the rest is offered again until nothing is left.
// MSG_NOSIGNAL makes a write to a closed peer fail here instead of killing the test process with
// SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

ApiReply parseReply(const std::string& raw) {
  ApiReply reply;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return reply;
  size_t space = raw.find(' ');
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
  reply.status = std::stoi(raw.substr(space + 1, 3));
  size_t line = raw.find("\r\n") + 2;
  // `end` is where the last header line stops. With no headers at all, `line` starts at end + 2
  // and the loop is skipped.
  while (line < end) {
    size_t next = raw.find("\r\n", line);
    std::string h = raw.substr(line, next - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      reply.headers.emplace_back(h.substr(0, colon),
                                 std::string(trimSpace(std::string_view(h).substr(colon + 1))));
    }
    line = next + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

namespace {

// The reply holds its whole header and as many body bytes as its Content-Length says.
bool complete(const std::string& raw) {
  // The whole buffer is parsed again on each call, so the answer depends on nothing but the bytes
  // received so far.
  ApiReply r = parseReply(raw);
  if (r.status == 0) return false;
  const std::string length = r.header("Content-Length");
  // Without a Content-Length a reply never counts as complete, and the callers read on until the
  // close or the deadline. The test for empty comes first because stoull throws on an empty
  // string.
  return !length.empty() && r.body.size() >= std::stoull(length);
}

}  // namespace

std::string ApiReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool ApiReply::has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

Json ApiReply::json() const {
  auto doc = parseJSON(body);
  return doc ? *doc : Json();
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ApiReply rawRequest(uint16_t port, const std::string& method, const std::string& target,
                    const HeaderList& headers, std::string_view body,
                    std::chrono::milliseconds limit) {
  int fd = connectLoopback(port);
  if (fd < 0) return {};
  std::string head = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  // A POST without a body still announces "Content-Length: 0"; a GET without one sends no such
  // header.
  if (!body.empty() || method == "POST")
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  std::string raw;
  // A server may answer before the body is sent (a body too large); read the reply anyway.
  if (sendAll(fd, head)) {
    sendAll(fd, body);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (true) {
      // The time left is worked out anew on each pass, so `limit` bounds the whole reply and not
      // each read.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // This check must stay ahead of poll, which takes a negative timeout as waiting forever.
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      if (complete(raw)) break;  // a server that keeps the connection open anyway
    }
  }
  ::close(fd);
  return parseReply(raw);
}

// The Host header keeps port 6874 whatever `port` the connection really goes to, as when the
// server under test listens on an ephemeral port.
ApiReply ApiClient::get(const std::string& target) const {
  return rawRequest(port, "GET", target, {{"Host", "127.0.0.1:6874"}, {"X-Token", token}});
}

ApiReply ApiClient::postRaw(const std::string& target, std::string_view body) const {
  return rawRequest(
      port, "POST", target,
      {{"Host", "127.0.0.1:6874"}, {"X-Token", token}, {"Content-Type", "application/json"}}, body);
}

ApiReply ApiClient::post(const std::string& target, const Json& body) const {
  return postRaw(target, dumpJSON(body));
}

namespace {

// Appends what arrives within `left` to `raw`; false at the end of the stream, a reset or the
// end of the time.
bool receiveSome(int fd, std::string& raw, std::chrono::steady_clock::time_point deadline,
                 bool& closed) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // An orderly end (0) and an error such as a reset (-1) both count as closed. Running out of time
  // returns earlier and leaves `closed` as it was, which is how drainUntilClosed tells the two
  // apart.
  if (n <= 0) {
    closed = true;
    return false;
  }
  raw.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

ApiReply readReply(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string raw;
  bool closed = false;
  // The test for completeness comes first, so a finished reply ends the loop without waiting for a
  // connection that stays open.
  while (!complete(raw) && receiveSome(fd, raw, deadline, closed)) {
  }
  return parseReply(raw);
}

ApiReply requestOn(int fd, const std::string& method, const std::string& target,
                   const HeaderList& headers, std::chrono::milliseconds limit) {
  // Only the head is sent and no Content-Length is added, so this suits requests without a body.
  std::string head = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  if (!sendAll(fd, head)) return {};
  return readReply(fd, limit);
}

Drained drainUntilClosed(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Drained out;
  while (receiveSome(fd, out.data, deadline, out.closed)) {
  }
  return out;
}

}  // namespace quenvar::test
