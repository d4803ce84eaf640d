#include "api/http_server.hpp"

// Beast with Boost 1.74 under C++20 needs <utility> first.
#include <utility>

#include <array>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/elastic_pool.hpp"
#include "base/log.hpp"
#include "platform/desktop.hpp"
#include "platform/tcp.hpp"

namespace quenvar {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

class Session;

IpEndpoint toIpEndpoint(const tcp::endpoint& e) {
  IpEndpoint out;
  out.port = e.port();
  if (e.address().is_v6()) {
    out.v6 = true;
    const auto bytes = e.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    const auto bytes = e.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  }
  return out;
}

ApiRequest toApiRequest(const http::request_header<>& head) {
  ApiRequest out;
  out.method = std::string(head.method_string());
  std::string_view target(head.target().data(), head.target().size());
  size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  for (const auto& field : head) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

void internalError(ApiResponse& res, const std::string& path, const std::exception& e) {
  logLine(std::string("http: handler for ") + path + " failed: " + e.what());
  res = ApiResponse{};
  res.status = 500;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "internal error\n";
}

}  // namespace

struct HttpServer::State {
  // Declared before the I/O context: destroying the context destroys the sessions still
  // waiting in it, and they unregister here.
  std::set<Session*> sessions;  // I/O thread, or the destruction of the context
  // The sessions that may be closed to make room, each list in the order they entered it:
  // kept-alive connections between requests (and refused ones closing), then connections
  // waiting for a request's header. I/O thread.
  std::list<Session*> idle, waiting;
  std::atomic<size_t> open{0};

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer acceptRetry{io};
  asio::steady_timer idleSweep{io};
  bool sweepArmed = false;  // I/O thread
  Handler handler;
  HeaderHandler onHeader;
  PeerCheck peerCheck;
  bool peerErrorLogged = false;  // I/O thread
  ElasticPool handlers{std::chrono::seconds(30)};
  HttpServerLimits limits;
  // What closing connections still send is read into this and dropped. I/O thread.
  std::array<char, 16 * 1024> scratch;
  std::thread ioThread;
  std::weak_ptr<State> self;

  bool stopping = false;  // I/O thread
  std::mutex mu;
  std::condition_variable quiet;
  int inFlight = 0;  // mu; requests read and not yet answered

  void accept();
  bool peerAllowed(tcp::socket& socket);
  void makeRoom();
  void armIdleSweep();
  void requestDone() {
    {
      std::lock_guard lock(mu);
      --inFlight;
    }
    quiet.notify_all();
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::State& st) : stream_(std::move(socket)), st_(st) {
    st_.sessions.insert(this);
    ++st_.open;
  }
  ~Session() {
    leaveList();
    if (!closed_) --st_.open;
    st_.sessions.erase(this);
  }

  // Another user's process is refused before anything it sent is read. The first request's
  // header time starts at once: a client that connects and says nothing is dropped like one
  // that stalls mid-header.
  void start() {
    if (!st_.peerAllowed(stream_.socket())) return refuse();
    readHeader();
  }

  // Closes the connection unless a request is being handled; that one closes after its reply.
  void closeIfIdle() {
    if (!handling_) close();
  }

  void close() {
    leaveList();
    if (!closed_) {
      closed_ = true;
      --st_.open;
    }
    finishRequest();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  Clock::time_point listedAt() const { return listedAt_; }

 private:
  // A session is in at most one of the state's lists.
  void enterList(std::list<Session*>& list) {
    leaveList();
    list_ = &list;
    where_ = list.insert(list.end(), this);
    listedAt_ = Clock::now();
    if (&list == &st_.idle) st_.armIdleSweep();
  }
  void leaveList() {
    if (!list_) return;
    list_->erase(where_);
    list_ = nullptr;
  }

  // A request counts as in progress, for stop(), from its whole header to its written reply.
  void beginRequest() {
    handling_ = true;
    std::lock_guard lock(st_.mu);
    ++st_.inFlight;
  }
  void finishRequest() {
    if (!handling_) return;
    handling_ = false;
    st_.requestDone();
  }

  void refuse() {
    ApiResponse res;
    textError(res, 403, "forbidden");
    closeAfter_ = true;
    write(std::move(res));
  }

  // Waits without a time limit of its own for the next request to begin; the idle sweep and
  // the connection cap end the wait.
  void awaitRequest() {
    if (buffer_.size() > 0) return readHeader();
    enterList(st_.idle);
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  if (ec || self->st_.stopping) return self->close();
                                  self->readHeader();
                                });
  }

  void readHeader() {
    enterList(st_.waiting);
    stream_.expires_after(st_.limits.headerTime);
    headerParser_.emplace();
    headerParser_->header_limit(static_cast<uint32_t>(st_.limits.headerBytes));
    // The body limit is applied by the body parser; this one must not judge Content-Length.
    headerParser_->body_limit(std::numeric_limits<uint64_t>::max());
    http::async_read_header(
        stream_, buffer_, *headerParser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return close();
    leaveList();
    stream_.expires_never();
    const auto& head = headerParser_->get();
    keepAlive_ = head.keep_alive();
    version_ = head.version();
    req_ = toApiRequest(head);
    beginRequest();
    if (headerParser_->is_done()) {
      headerParser_.reset();
      return dispatch();
    }
    if (!st_.onHeader) return readBody();
    checkHeader();
  }

  // The route decides on the header alone; a body is read (and its memory reserved) only for
  // a request it lets through.
  void checkHeader() {
    std::shared_ptr<HttpServer::State> keep(st_.self.lock());
    keep->handlers.run([keep, self = shared_from_this()]() mutable {
      auto res = std::make_shared<ApiResponse>();
      bool pass = false;
      try {
        pass = keep->onHeader(self->req_, *res);
      } catch (const std::exception& e) {
        internalError(*res, self->req_.path, e);
      }
      asio::post(keep->io, [self = std::move(self), res, pass] {
        if (pass) return self->readBody();
        // The announced body is never read, so the connection cannot carry another request.
        self->closeAfter_ = true;
        self->write(std::move(*res));
      });
    });
  }

  void readBody() {
    bodyParser_.emplace(std::move(*headerParser_));
    headerParser_.reset();
    bodyParser_->body_limit(st_.limits.bodyBytes);
    // The parser judged Content-Length against the header parser's limit; a body announced
    // too large is refused here, before any of it is read. Chunked bodies meet the limit as
    // they arrive.
    if (auto length = bodyParser_->content_length(); length && *length > st_.limits.bodyBytes) {
      return onBody(http::error::body_limit);
    }
    // One deadline for the whole body, so a trickle cannot hold the connection either.
    stream_.expires_after(st_.limits.bodyTime);
    if (beast::iequals(bodyParser_->get()[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue),
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) return self->close();
                                 self->receiveBody();
                               });
    }
    receiveBody();
  }

  void receiveBody() {
    http::async_read(
        stream_, buffer_, *bodyParser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The rest of the body is never read, so the connection cannot carry another request.
      req_.bodyTooLarge = true;
      closeAfter_ = true;
    } else if (ec) {
      return close();
    } else {
      req_.body = std::move(bodyParser_->get().body());
    }
    stream_.expires_never();
    bodyParser_.reset();
    dispatch();
  }

  void dispatch() {
    // The thread keeps the state alive; it lets go of the session first, because the
    // session's socket belongs to the state's I/O context.
    std::shared_ptr<HttpServer::State> keep(st_.self.lock());
    keep->handlers.run([keep, self = shared_from_this()]() mutable {
      auto res = std::make_shared<ApiResponse>();
      try {
        keep->handler(self->req_, *res);
      } catch (const std::exception& e) {
        internalError(*res, self->req_.path, e);
      }
      asio::post(keep->io, [self = std::move(self), res] { self->write(std::move(*res)); });
    });
  }

  void write(ApiResponse out) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(out.status), version_);
    for (const auto& [name, value] : out.headers) res->insert(name, value);
    res->body() = std::move(out.body);
    res->keep_alive(keepAlive_ && !closeAfter_ && !st_.stopping);
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        self->onWritten(ec, res->keep_alive());
                      });
  }

  void onWritten(beast::error_code ec, bool keepAlive) {
    finishRequest();
    req_ = ApiRequest{};
    if (!ec && closeAfter_) return lingerClose();
    if (ec || !keepAlive || st_.stopping) return close();
    // A large body leaves a large buffer behind; an idle connection should not keep it.
    if (buffer_.capacity() > 64 * 1024 && buffer_.size() == 0) buffer_ = beast::flat_buffer();
    awaitRequest();
  }

  // The client may still be sending what was not read; closing with unread data would reset
  // the connection and could destroy the reply before the client reads it. So stop sending,
  // drop what still arrives for a moment, then close.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_ = beast::flat_buffer();
    enterList(st_.idle);
    stream_.expires_after(std::chrono::seconds(2));
    discard();
  }

  void discard() {
    stream_.async_read_some(asio::buffer(st_.scratch),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->discard();
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> headerParser_;
  std::optional<http::request_parser<http::string_body>> bodyParser_;
  ApiRequest req_;  // the request being handled
  HttpServer::State& st_;
  std::list<Session*>* list_ = nullptr;
  std::list<Session*>::iterator where_;
  Clock::time_point listedAt_;
  bool closed_ = false;
  bool handling_ = false;
  bool keepAlive_ = false;
  bool closeAfter_ = false;
  unsigned version_ = 11;
};

}  // namespace

void HttpServer::State::accept() {
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly instead of spinning.
      acceptRetry.expires_after(std::chrono::milliseconds(50));
      acceptRetry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    // Asio opens it without close-on-exec; a child program must not keep the connection open.
    keepFromChildren(static_cast<int64_t>(socket.native_handle()));
    auto session = std::make_shared<Session>(std::move(socket), *this);
    makeRoom();
    session->start();
    accept();
  });
}

bool HttpServer::State::peerAllowed(tcp::socket& socket) {
  beast::error_code localError, remoteError;
  const tcp::endpoint local = socket.local_endpoint(localError);
  const tcp::endpoint remote = socket.remote_endpoint(remoteError);
  PeerOwner owner = PeerOwner::unknown;
  std::string error;
  if (localError || remoteError) {
    error = (localError ? localError : remoteError).message();
  } else if (peerCheck) {
    owner = peerCheck(toIpEndpoint(local), toIpEndpoint(remote), error);
  }
  if (owner == PeerOwner::unknown && !peerErrorLogged) {
    peerErrorLogged = true;
    logLine("http: refused a connection whose user could not be told: " + error);
  }
  return owner == PeerOwner::sameUser;
}

void HttpServer::State::makeRoom() {
  while (open > limits.maxConnections) {
    std::list<Session*>& from = idle.empty() ? waiting : idle;
    if (from.empty()) return;  // every other connection is in a request
    from.front()->close();
  }
}

// One timer for all idle connections: they entered the list in order, so the first one is
// always the next to expire.
void HttpServer::State::armIdleSweep() {
  if (sweepArmed || idle.empty()) return;
  sweepArmed = true;
  idleSweep.expires_at(idle.front()->listedAt() + limits.idleTime);
  idleSweep.async_wait([this](beast::error_code ec) {
    sweepArmed = false;
    if (ec || stopping) return;
    const auto now = Clock::now();
    while (!idle.empty() && idle.front()->listedAt() + limits.idleTime <= now) {
      idle.front()->close();
    }
    armIdleSweep();
  });
}

std::unique_ptr<HttpServer> HttpServer::listen(uint16_t port, HttpServerLimits limits,
                                               PeerCheck peerCheck) {
  auto st = std::make_shared<State>();
  st->self = st;
  st->peerCheck = std::move(peerCheck);
  st->limits = limits;
  // Made in the server's own context, where it is served: a socket is never moved between
  // contexts, which some systems cannot do.
  tcp::acceptor& acceptor = st->acceptor.emplace(st->io);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return nullptr;
  // A child program, which may outlive this process, must not keep the address taken.
  keepFromChildren(static_cast<int64_t>(acceptor.native_handle()));
  tcpClaimListenAddress(static_cast<int64_t>(acceptor.native_handle()));
  acceptor.bind(endpoint, ec);
  if (ec) return nullptr;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(st)));
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  return state_->acceptor->local_endpoint(ec).port();
}

HttpServer::~HttpServer() {
  stop(std::chrono::milliseconds(0));
}

void HttpServer::start(Handler handler, HeaderHandler onHeader) {
  State* st = state_.get();
  st->handler = std::move(handler);
  st->onHeader = std::move(onHeader);
  asio::post(st->io, [st] { st->accept(); });
  st->ioThread = std::thread([st] { st->io.run(); });
}

bool HttpServer::stop(std::chrono::milliseconds grace) {
  State* st = state_.get();
  if (!st->ioThread.joinable()) return true;
  asio::post(st->io, [st] {
    st->stopping = true;
    beast::error_code ec;
    st->acceptor->close(ec);
    st->acceptRetry.cancel();
    st->idleSweep.cancel();
    for (Session* s : std::set<Session*>(st->sessions)) s->closeIfIdle();
  });
  bool drained;
  {
    std::unique_lock lock(st->mu);
    drained = st->quiet.wait_for(lock, grace, [st] { return st->inFlight == 0; });
  }
  // Handlers still running past the grace time post their replies to a context that no
  // longer runs; those are dropped with it.
  asio::post(st->io, [st] {
    for (Session* s : std::set<Session*>(st->sessions)) s->close();
    st->io.stop();
  });
  st->work.reset();
  st->ioThread.join();
  return drained;
}

size_t HttpServer::connections() const {
  return state_->open.load();
}

}  // namespace quenvar
