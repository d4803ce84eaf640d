/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which reads a
 * request, records it and runs the handler registered for its path. Handlers answer through a
 * FakeConnection, whose calls either write to the socket or mark it to be closed once the handler
 * returns. `mutex_` guards the handlers, the recorded requests, the connection records and the
 * worker list, while each record has a mutex for its descriptor. Stopping sets a flag and then
 * makes a pipe readable, so every thread blocked in poll wakes up, and the threads are joined
 * before the pipe is closed.
 */
#include "support/fake_http_server.hpp"

#include "transfer/request.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace quenvar::test {

// Shared between the server (which shuts the socket down on stop) and the connection's thread
// (the only one that reads, writes and closes it). `mutex` orders closing against that shutdown
// so stop() never touches a descriptor number that was closed and reused.
struct FakeConnection::State {
  std::mutex mutex;
  // -1 once closed. The connection's thread tests this before it uses the socket.
  int fd = -1;
  int number = 0;
  // The read end of the server's wake pipe, borrowed: the server closes it after joining this
  // connection's thread.
  int wakeFd = -1;
  const std::atomic<bool>* stopping = nullptr;
  // Read by serve() between requests and by sendResponse() when it picks the headers. Once set it
  // stays set.
  bool closeAfter = false;

  void closeSocket() {
    // Closing and setting -1 happen under one lock, so stop() sees either an open descriptor or
    // none. A second call does nothing.
    std::lock_guard lock(mutex);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

namespace {

// Checked before each read, so the buffer can pass this by up to one chunk before the connection
// is dropped.
constexpr size_t kMaxHead = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return true;
  }
  return false;
}

// Waits for data on `fd`; false when the server stops first.
bool waitReadable(int fd, int wakeFd) {
  // The wait has no timeout: without the wake pipe, a silent client would keep stop() waiting for
  // this thread forever.
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Stopping wins even when data is waiting too. An error or hang-up on `fd` counts as readable,
    // and the recv or accept that follows reports it.
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

// Appends what arrives next; false when the peer closed, failed, or the server stops.
bool readMore(FakeConnection::State& s, std::string& buf) {
  if (!waitReadable(s.fd, s.wakeFd)) return false;
  char chunk[16 * 1024];
  ssize_t got;
  do {
    got = ::recv(s.fd, chunk, sizeof chunk, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  buf.append(chunk, static_cast<size_t>(got));
  return true;
}

// Parses a request head (without the blank line); false when it is not HTTP.
bool parseHead(std::string_view head, FakeRequest& req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  // A missing first space is passed on as npos, so one test covers both. "GET /a?x=1 HTTP/1.1" has
  // its spaces at 3 and 10, which gives the target "/a?x=1".
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  if (req.method.empty() || req.target.empty() || !req.version.starts_with("HTTP/")) return false;
  // `eol` is the end of the line before the field. It is npos from the start for a request without
  // headers, and becomes npos after the last field because the head comes without its blank line.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view field = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (field.empty()) continue;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    req.headers.emplace_back(std::string(field.substr(0, colon)),
                             std::string(trim(field.substr(colon + 1))));
  }
  return true;
}

bool wantsClose(const FakeRequest& req) {
  std::string connection = req.header("Connection");
  // HTTP/1.0 closes unless the client asks for keep-alive; later versions stay open unless it asks
  // for close.
  if (req.version == "HTTP/1.0") return !iequals(connection, "keep-alive");
  return iequals(connection, "close");
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return "";
}

bool FakeRequest::has(std::string_view name) const {
  return hasHeader(headers, name);
}

std::string FakeRequest::path() const {
  return target.substr(0, target.find('?'));
}

bool FakeConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Tested before every partial write. A send blocked on a full socket buffer returns when
    // stop() shuts the socket down.
    if (state_.fd < 0 || state_.stopping->load()) return false;
    ssize_t sent = ::send(state_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool FakeConnection::sendResponse(int status, const HeaderList& headers, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // These statuses never carry a body in HTTP, so no length is announced for them.
  bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!bodiless && !hasHeader(headers, "Content-Length") &&
      !hasHeader(headers, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (state_.closeAfter && !hasHeader(headers, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return send(out);
}

void FakeConnection::close() {
  // Only a mark: the socket stays open so that the handler can still send, and serve() closes it
  // afterwards.
  state_.closeAfter = true;
}

void FakeConnection::reset() {
  if (state_.fd >= 0) {
    // Lingering for zero seconds makes close discard unsent data and send a reset, so the option
    // has to be set before closeSocket().
    linger lg{1, 0};
    ::setsockopt(state_.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  state_.closeSocket();
  state_.closeAfter = true;
}

void FakeConnection::hold() {
  state_.closeAfter = true;
  std::string ignored;
  while (state_.fd >= 0 && readMore(state_, ignored)) ignored.clear();
}

void FakeConnection::sleepFor(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The flag is set before the pipe is written, so a sleeper woken by the pipe finds stopping()
    // true and leaves instead of spinning.
    if (left.count() <= 0 || stopping()) return;
    pollfd wake{state_.wakeFd, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(left.count()));
  }
}

bool FakeConnection::stopping() const {
  return state_.stopping->load();
}

FakeHttpServer::FakeHttpServer() : FakeHttpServer("127.0.0.1") {}

FakeHttpServer::FakeHttpServer(std::string address, int port) : address_(std::move(address)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Checked before any descriptor is opened, so throwing here leaves nothing to clean up.
  if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("fake server: not an IPv4 address: " + address_);
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("fake server: pipe failed");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (port != 0 && listenFd_ >= 0) {
    int one = 1;  // a fixed port stays usable while connections of a previous run linger
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // errno is kept first, as the close calls below may overwrite it. They are needed because a
    // constructor that throws never gets its destructor run.
    std::string why = std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    throw std::runtime_error("fake server: cannot listen on " + address_ + ": " + why);
  }
  // With port 0 the system picked one, and getsockname wrote it into `addr`.
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the listener, the pipe and the lists at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop();
}

void FakeHttpServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
  // The byte is never read, so the pipe stays readable and wakes every present and later poll.
  [[maybe_unused]] ssize_t w = ::write(wakeWrite_, "x", 1);
  // Once the acceptor is joined no connection can be added, so the list walked below is final. It
  // also has to be gone before its listener is closed.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);

  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : states_) {
      std::lock_guard fdLock(s->mutex);
      // Shutdown wakes a thread blocked in send but leaves the descriptor to its owner, which
      // closes it.
      if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
    }
    // The threads are taken out so that they are joined without `mutex_`, which serve() and
    // dispatch() need in order to finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

std::string FakeHttpServer::url(std::string_view pathAndQuery) const {
  return "http://" + address_ + ":" + std::to_string(port_) + std::string(pathAndQuery);
}

int FakeHttpServer::openConnections() const {
  std::lock_guard lock(mutex_);
  int open = 0;
  for (const auto& s : states_) {
    // Taken after `mutex_`, the same order as in stop(); the reverse could deadlock.
    std::lock_guard fdLock(s->mutex);
    open += s->fd >= 0;
  }
  return open;
}

void FakeHttpServer::on(std::string path, FakeHandler handler) {
  std::lock_guard lock(mutex_);
  // A second handler for the same path replaces the first, and requests already being handled keep
  // their own copy.
  handlers_[std::move(path)] = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeHttpServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    if (!waitReadable(listenFd_, wakeRead_)) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Small writes go out at once instead of being held back to be joined, which matters to tests
    // of timing.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto state = std::make_shared<FakeConnection::State>();
    state->fd = fd;
    state->number = ++accepted_;
    state->wakeFd = wakeRead_;
    state->stopping = &stopping_;
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    // The thread holds its own shared pointer to the record, and the list holds another for stop()
    // and openConnections().
    workers_.emplace_back([this, state] { serve(state); });
  }
}

void FakeHttpServer::serve(std::shared_ptr<FakeConnection::State> state) {
  FakeConnection conn(*state);
  std::string buf;
  while (state->fd >= 0 && !state->closeAfter && !stopping_) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !readMore(*state, buf)) {
        state->closeSocket();
        return;
      }
    }
    // For "\r\nGET /a HTTP/1.1\r\n\r\n", `skip` is 2 and `end` is 17, leaving the 15 characters of
    // the request line. With nothing but line ends before `end`, `skip` is not below it and the
    // request is refused.
    size_t skip = buf.find_first_not_of("\r\n");  // stray line ends between requests
    FakeRequest req;
    req.connection = state->number;
    bool ok = skip < end && parseHead(std::string_view(buf).substr(skip, end - skip), req);
    // Bytes behind the head stay in the buffer: they are the body or the start of the next
    // request.
    buf.erase(0, end + 4);
    if (!ok) {
      // Marked before answering, so that the 400 carries "Connection: close".
      conn.close();
      conn.sendResponse(400, {}, "bad request\n");
      break;
    }
    if (std::string length = req.header("Content-Length"); !length.empty()) {
      size_t n = 0;
      auto [rest, err] = std::from_chars(length.data(), length.data() + length.size(), n);
      // The number must fill the whole value: "12x" stops at the x and is refused, as is one too
      // large for size_t.
      if (err != std::errc() || rest != length.data() + length.size()) {
        conn.close();
        conn.sendResponse(400, {}, "bad request\n");
        break;
      }
      while (buf.size() < n && readMore(*state, buf)) {
      }
      // The peer closed or the server is stopping in the middle of the body, so the request is
      // neither recorded nor answered.
      if (buf.size() < n) break;
      // The body is dropped, not handed to the handler, and the next head then starts at the front
      // of the buffer.
      buf.erase(0, n);
    }
    if (wantsClose(req)) conn.close();
    {
      // Recorded before dispatch, so waitForRequests() can return while the handler is still
      // blocked, for instance in hold().
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    arrived_.notify_all();
    dispatch(req, conn);
  }
  if (state->fd >= 0) ::shutdown(state->fd, SHUT_WR);
  state->closeSocket();
}

void FakeHttpServer::dispatch(const FakeRequest& request, FakeConnection& connection) {
  // The handler is copied and run without the lock, so it may call on() or requests() itself, and
  // a stalled one does not hold up other connections.
  FakeHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(request.path());
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    connection.sendResponse(404, {{"Content-Type", "text/plain"}}, "not found\n");
    return;
  }
  try {
    handler(request, connection);
  } catch (const std::exception& e) {
    // An exception leaving the thread would end the whole test program, so it becomes a test
    // failure and the client sees a reset.
    ADD_FAILURE() << "fake server handler for " << request.target << " threw: " << e.what();
    connection.reset();
  }
}

}  // namespace quenvar::test
