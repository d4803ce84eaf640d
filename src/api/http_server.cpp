#include "api/http_server.hpp"

// Beast with Boost 1.74 under C++20 needs <utility> first.
#include <utility>

#include <atomic>
#include <condition_variable>
#include <limits>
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

namespace quenvar {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Session;

}  // namespace

struct HttpServer::State {
  // Declared before the I/O context: destroying the context destroys the sessions still
  // waiting in it, and they unregister here.
  std::set<Session*> sessions;  // I/O thread, or the destruction of the context
  std::atomic<size_t> open{0};

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer acceptRetry{io};
  Handler handler;
  ElasticPool handlers{std::chrono::seconds(30)};
  HttpServerLimits limits;
  std::thread ioThread;
  std::weak_ptr<State> self;

  bool stopping = false;  // I/O thread
  std::mutex mu;
  std::condition_variable idle;
  int inFlight = 0;  // mu; requests read and not yet answered

  void accept();
  void requestDone() {
    {
      std::lock_guard lock(mu);
      --inFlight;
    }
    idle.notify_all();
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
    st_.sessions.erase(this);
    --st_.open;
  }

  // The first request's header time starts at once: a client that connects and says nothing
  // is dropped like one that stalls mid-header.
  void start() { readHeader(); }

  // Closes the connection unless a request is being handled; that one closes after its reply.
  void closeIfIdle() {
    if (!busy_) close();
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  // Waits without a time limit for the next request to begin, so an idle keep-alive
  // connection holds no buffer and no timer.
  void awaitRequest() {
    if (buffer_.size() > 0) return readHeader();
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  if (ec || self->st_.stopping) return self->close();
                                  self->readHeader();
                                });
  }

  void readHeader() {
    stream_.expires_after(st_.limits.headerTime);
    headerParser_.emplace();
    headerParser_->header_limit(static_cast<uint32_t>(st_.limits.headerBytes));
    // The body limit is applied by the body parser; this one must not judge Content-Length.
    headerParser_->body_limit(std::numeric_limits<uint64_t>::max());
    http::async_read_header(stream_, buffer_, *headerParser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return close();
    stream_.expires_never();
    bodyParser_.emplace(std::move(*headerParser_));
    headerParser_.reset();
    bodyParser_->body_limit(st_.limits.bodyBytes);
    // The parser judged Content-Length against the header parser's limit; a body announced
    // too large is refused here, before any of it is read. Chunked bodies meet the limit as
    // they arrive.
    if (auto length = bodyParser_->content_length(); length && *length > st_.limits.bodyBytes) {
      return onBody(http::error::body_limit);
    }
    const auto& req = bodyParser_->get();
    if (beast::iequals(req[http::field::expect], "100-continue") && !bodyParser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(stream_, asio::buffer(kContinue),
                               [self = shared_from_this()](beast::error_code ec2, size_t) {
                                 if (ec2) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *bodyParser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->onBody(ec);
                     });
  }

  void onBody(beast::error_code ec) {
    bool tooLarge = false;
    if (ec == http::error::body_limit) {
      // The rest of the body is never read, so the connection cannot carry another request.
      tooLarge = true;
      closeAfter_ = true;
    } else if (ec) {
      return close();
    }
    auto& req = bodyParser_->get();
    keepAlive_ = req.keep_alive() && !closeAfter_;
    version_ = req.version();

    ApiRequest out;
    out.method = std::string(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    size_t q = target.find('?');
    out.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
    for (const auto& field : req) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (tooLarge) {
      out.bodyTooLarge = true;
    } else {
      out.body = std::move(req.body());
    }
    bodyParser_.reset();
    dispatch(std::move(out));
  }

  void dispatch(ApiRequest req) {
    busy_ = true;
    {
      std::lock_guard lock(st_.mu);
      ++st_.inFlight;
    }
    // The thread keeps the state alive; it lets go of the session first, because the
    // session's socket belongs to the state's I/O context.
    std::shared_ptr<HttpServer::State> keep(st_.self.lock());
    keep->handlers.run([keep, self = shared_from_this(), req = std::move(req)]() mutable {
      auto res = std::make_shared<ApiResponse>();
      try {
        keep->handler(req, *res);
      } catch (const std::exception& e) {
        logLine(std::string("http: handler for ") + req.path + " failed: " + e.what());
        *res = ApiResponse{};
        res->status = 500;
        res->set("Content-Type", "text/plain; charset=utf-8");
        res->body = "internal error\n";
      }
      asio::post(keep->io, [self = std::move(self), res] { self->write(std::move(*res)); });
    });
  }

  void write(ApiResponse out) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(out.status), version_);
    for (const auto& [name, value] : out.headers) res->insert(name, value);
    res->body() = std::move(out.body);
    res->keep_alive(keepAlive_ && !st_.stopping);
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        self->onWritten(ec, res->keep_alive());
                      });
  }

  void onWritten(beast::error_code ec, bool keepAlive) {
    busy_ = false;
    st_.requestDone();
    if (!ec && closeAfter_) return lingerClose();
    if (ec || !keepAlive || st_.stopping) return close();
    // A large body leaves a large buffer behind; an idle connection should not keep it.
    if (buffer_.capacity() > 64 * 1024 && buffer_.size() == 0) buffer_ = beast::flat_buffer();
    awaitRequest();
  }

  // The client may still be sending the body that was refused; closing with unread data
  // would reset the connection and could destroy the reply before the client reads it. So
  // stop sending, swallow what still arrives for a moment, then close.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    discard();
  }

  void discard() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->discard();
                            });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> headerParser_;
  std::optional<http::request_parser<http::string_body>> bodyParser_;
  HttpServer::State& st_;
  bool busy_ = false;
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
    std::make_shared<Session>(std::move(socket), *this)->start();
    accept();
  });
}

HttpServer::HttpServer(std::unique_ptr<tcp::acceptor> acceptor, Handler handler,
                       HttpServerLimits limits)
    : state_(std::make_shared<State>()) {
  state_->self = state_;
  state_->handler = std::move(handler);
  state_->limits = limits;
  // The socket moves into this server's own I/O context.
  const auto protocol = acceptor->local_endpoint().protocol();
  state_->acceptor.emplace(state_->io, protocol, acceptor->release());
}

HttpServer::~HttpServer() {
  stop(std::chrono::milliseconds(0));
}

void HttpServer::start() {
  State* st = state_.get();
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
    for (Session* s : std::set<Session*>(st->sessions)) s->closeIfIdle();
  });
  bool drained;
  {
    std::unique_lock lock(st->mu);
    drained = st->idle.wait_for(lock, grace, [st] { return st->inFlight == 0; });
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
