#include "network/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>

#include "base/strings.hpp"
#include "network/ca_file.hpp"
#include "network/own_address.hpp"
#include "network/socks4.hpp"
#include "network/url.hpp"
#include "platform/certificates.hpp"
#include "platform/receive_window.hpp"
#include "platform/tcp.hpp"

namespace quenvar {

namespace {

using Clock = std::chrono::steady_clock;
// libcurl's receive buffer. Large reads cost a third less CPU per GiB than 64 KiB ones on a
// fast local link; the body still reaches us in pieces of at most 16 KiB.
constexpr long kBufferSize = 512 * 1024;
constexpr size_t kMaxRedirectBody = 64 * 1024;
// Below libcurl's own limit on all header lines of a response (300 KiB), so that a response over
// it is always caught here; a single line over libcurl's line limit (100 KiB) shows as its
// "out of memory" before the header ends.
constexpr size_t kMaxHeaderBytes = 256 * 1024;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one hop, shared with libcurl's callbacks.
struct Exchange {
  const HttpClient::OnResponse* onResponse = nullptr;
  const HttpClient::OnBody* onBody = nullptr;
  bool direct = false;  // no proxy: the connected peer is the server itself
  Error refused;        // the connected peer is the program's own address
  // The own SOCKS4 dialer's part: the request's token, the proxy, the destination "host:port"
  // and the dial's failure.
  const CancelToken* ctx = nullptr;
  const ProxySpec* socks4 = nullptr;
  std::string destination;
  Error dialError;
  HttpResponse response;
  size_t headerBytes = 0;  // every header line received, interim answers included
  bool headerTooLarge = false;
  bool headersDone = false;
  bool redirecting = false;
  bool stoppedByCaller = false;
  size_t redirectBody = 0;
  Clock::time_point sentAt{};
  Clock::time_point lastData{};
  bool sent = false;
  CURL* easy = nullptr;
  int64_t readRate = 0;
  const std::string* caFile = nullptr;  // the user's extra CA file; "" for none
  Error trustError;                     // the CA file could not be used
};

// Runs before each TLS handshake, the proxy's included. Trusts the operating system's
// certificate store as OpenSSL sees it (including the conventional SSL_CERT_FILE and
// SSL_CERT_DIR variables) beside libcurl's own bundle, and the user's CA file beside both.
CURLcode addTrustedCertificates(CURL*, void* sslCtx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  SSL_CTX_set_default_verify_paths(ctx);
  auto* ex = static_cast<Exchange*>(user);
  if (ex->caFile->empty()) return CURLE_OK;
  ex->trustError = addCAFile(SSL_CTX_get_cert_store(ctx), *ex->caFile);
  return ex->trustError ? CURLE_SSL_CACERT_BADFILE : CURLE_OK;
}

int onPrereq(void* user, char* peerIP, char*, int peerPort, int) {
  auto* ex = static_cast<Exchange*>(user);
  // A name can resolve to a loopback address; the address actually connected tells.
  if (ex->direct && isOwnAddress(peerIP, peerPort)) {
    ex->refused = ownAddressErr(peerIP, peerPort);
    return CURL_PREREQFUNC_ABORT;
  }
  if (ex->readRate > 0) {
    // Again now that the connection knows its round-trip time, and for a kept connection.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(ex->easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD) {
      limitReceiveWindow(static_cast<int>(socket), ex->readRate);
    }
  }
  ex->sent = true;
  ex->sentAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int onSocketOpened(void* user, curl_socket_t socket, curlsocktype) {
  // Before connect, so the window offered in the handshake is already small.
  limitReceiveWindow(static_cast<int>(socket), static_cast<Exchange*>(user)->readRate);
  return CURL_SOCKOPT_OK;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  ex->lastData = Clock::now();
  ex->headerBytes += len;
  if (ex->headerBytes > kMaxHeaderBytes) {
    ex->headerTooLarge = true;
    return 0;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (startsWith(line, "HTTP/")) {
    // A new status line: an interim 1xx answer before it is forgotten.
    ex->response.headers = Headers();
    size_t sp = line.find(' ');
    ex->response.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    if (ex->response.status < 200) return len;  // end of an interim answer
    ex->headersDone = true;
    if (isRedirect(ex->response.status) && ex->response.headers.has("Location")) {
      ex->redirecting = true;
      return len;
    }
    if (!(*ex->onResponse)(ex->response)) {
      ex->stoppedByCaller = true;
      return 0;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.add(std::string(trimSpace(line.substr(0, colon))),
                             std::string(trimSpace(line.substr(colon + 1))));
  }
  return len;
}

// Every connection libcurl opens is closed in child processes (a started program never holds a
// download's connection open).
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int64_t socket = tcpOpenSocket(address->family, address->socktype, address->protocol);
  return socket < 0 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(socket);
}

// Hands libcurl a connection that the SOCKS4 dialer opened to the destination; libcurl takes
// it as already connected (see alreadyConnected) and runs TLS and HTTP over it.
curl_socket_t openSocks4(void* user, curlsocktype purpose, curl_sockaddr*) {
  auto* ex = static_cast<Exchange*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  int64_t socket = -1;
  ex->dialError = socks4Dial(*ex->ctx, *ex->socks4, ex->destination, socket);
  return ex->dialError ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(socket);
}

int alreadyConnected(void* user, curl_socket_t socket, curlsocktype) {
  // The dialled connection is through the handshake already; a rate limit still narrows its
  // window for what follows.
  if (const int64_t rate = static_cast<Exchange*>(user)->readRate; rate > 0) {
    limitReceiveWindow(static_cast<int>(socket), rate);
  }
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  ex->lastData = Clock::now();
  if (ex->redirecting) {
    // A redirect's body is read and dropped so the connection stays usable, unless it is large.
    ex->redirectBody += len;
    return ex->redirectBody > kMaxRedirectBody ? 0 : len;
  }
  if (!(*ex->onBody)(data, len)) {
    ex->stoppedByCaller = true;
    return 0;
  }
  return len;
}

// Every byte but the unreserved ones as %XX.
std::string percentEncoded(CURL* easy, const std::string& text) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(easy, text.data(), static_cast<int>(text.size())), curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

void setOptions(CURL* easy, const std::string& url, const std::string& proxy,
                const std::optional<ProxySpec>& spec, curl_slist* headers, Exchange& ex,
                char* errorBuffer) {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Set even when empty: an unset proxy option lets libcurl take one from the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!proxy.empty() && spec && !spec->User.empty()) {
    // libcurl percent-decodes the proxy's user and password; encoded, they arrive as stored.
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, percentEncoded(easy, spec->User).c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, percentEncoded(easy, spec->Pass).c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  }
  // The proxy's answer to CONNECT ("200 Connection established") is not the server's answer:
  // the header callback sees only the server's.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The connect phase (TCP, then TLS) is timed in the loop; this only bounds it as a whole.
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::milliseconds(Transport::kConnectTimeout + Transport::kTLSTimeout).count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(Transport::kKeepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(Transport::kKeepAlive.count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(Transport::kIdleTimeout.count()));
  if (ex.readRate > 0) {
    // What libcurl has read counts as received too: keep it as small as the socket's window.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(receiveWindowFor(ex.readRate)));
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &ex);
  } else {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addTrustedCertificates);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &ex);
  if (kNativeCertificateStore) {
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
}

using SList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

SList headerList(const Headers& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers.fields()) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  return SList(list, curl_slist_free_all);
}

int64_t microsInfo(CURL* easy, CURLINFO info) {
  curl_off_t v = 0;
  curl_easy_getinfo(easy, info, &v);
  return static_cast<int64_t>(v);
}

// The time-out that has passed for this exchange, if any.
std::optional<std::string> expired(CURL* easy, const Exchange& ex, Clock::time_point started,
                                   Clock::time_point now, Clock::time_point& nextCheck) {
  using std::chrono::microseconds;
  Clock::time_point deadline;
  std::string what;
  if (ex.headersDone) {
    deadline = ex.lastData + HttpClient::kBodyIdleTimeout;
    what = "body idle timeout: no data for 40 s";
  } else if (ex.sent) {
    deadline = ex.sentAt + HttpClient::kHeaderTimeout;
    what = "timeout awaiting response headers";
  } else if (int64_t connected = microsInfo(easy, CURLINFO_CONNECT_TIME_T); connected > 0) {
    deadline = started + microseconds(connected) + Transport::kTLSTimeout;
    what = "TLS handshake timeout";
  } else {
    deadline = started + Transport::kConnectTimeout;
    what = "connect timeout";
  }
  if (now >= deadline) return what;
  nextCheck = deadline;
  return std::nullopt;
}

struct HopResult {
  Error error;
  bool redirected = false;
  std::string location;
  // Failed before any byte of a response arrived, on a connection kept from an earlier call.
  bool staleConnection = false;
};

// A certificate that failed verification, in words, with OpenSSL's reason after the colon.
Error untrustedErr(CURL* easy, std::string_view curlText) {
  for (std::string_view prefix : {"SSL certificate problem: ", "SSL: "}) {
    if (startsWith(curlText, prefix)) {
      curlText.remove_prefix(prefix.size());
      break;
    }
  }
  // The proxy's handshake comes first; a result recorded there means its certificate failed.
  long proxyResult = 0;
  curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxyResult);
  const std::string whose = proxyResult != 0 ? "the proxy's" : "the server's";
  return Error::failure(whose + " certificate is not trusted: " + std::string(curlText));
}

// The error for a transfer that libcurl ended with `code`.
Error transferErr(const Exchange& ex, CURLcode code, const char* errorBuffer) {
  if (ex.headerTooLarge || (code == CURLE_OUT_OF_MEMORY && !ex.headersDone)) {
    return Error::failure("response header too large");
  }
  const std::string_view text = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  if (code == CURLE_PEER_FAILED_VERIFICATION) return untrustedErr(ex.easy, text);
  return Error::failure(std::string(text));
}

// One request without following redirects. `fresh` opens a new connection even when an idle one
// is kept for this host.
HopResult runHop(const CancelToken& ctx, Transport& transport, const std::string& url,
                 const ParsedURL& parts, const Headers& headers, int64_t readRate, bool fresh,
                 const HttpClient::OnResponse& onResponse, const HttpClient::OnBody& onBody) {
  const Transport::Route route = transport.routeFor(parts.host);
  const std::string& proxy = route.proxy;
  // A limited connection keeps its small window, so it is only reused by limited requests.
  const std::string key = parts.scheme + "://" + parts.host + ":" + parts.port + "|" +
                          (route.socks4 ? std::string("socks4") : proxy) +
                          (readRate > 0 ? "|limited" : "");
  Exchange ex;
  ex.readRate = readRate;
  ex.onResponse = &onResponse;
  ex.onBody = &onBody;
  ex.direct = route.direct();
  ex.response.finalURL = url;
  ex.caFile = &transport.caFile();
  auto handle = fresh ? Transport::HandlePtr(new Transport::Handle()) : transport.checkout(key);
  const bool kept = handle->socket != -1;
  CURLM* multi = handle->multi;
  CURL* easy = handle->easy;
  ex.easy = easy;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  SList list = headerList(headers);
  setOptions(easy, url, proxy, transport.spec(), list.get(), ex, errorBuffer);
  SList connectTo(nullptr, curl_slist_free_all);
  if (route.socks4) {
    ex.ctx = &ctx;
    ex.socks4 = &*transport.spec();
    ex.destination = parts.host.find(':') != std::string::npos
                         ? "[" + parts.host + "]:" + parts.port
                         : parts.host + ":" + parts.port;
    // A literal stand-in address, so that libcurl never resolves the name itself; the dialer
    // reaches the real destination through the proxy.
    connectTo.reset(curl_slist_append(nullptr, ("::127.0.0.1:" + parts.port).c_str()));
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocks4);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &ex);
  }

  HopResult result;
  bool reusable = false;
  curl_multi_add_handle(multi, easy);
  {
    auto wake = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
    const Clock::time_point started = Clock::now();
    std::optional<CURLcode> done;
    while (!done) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) done = msg->data.result;
      }
      if (done) break;
      if (ctx.cancelled()) {
        result.error = ctx.err();
        break;
      }
      Clock::time_point now = Clock::now(), nextCheck;
      if (auto what = expired(easy, ex, started, now, nextCheck)) {
        result.error = Error::failure(*what);
        break;
      }
      auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - now).count() + 1;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<int64_t>(wait, 1000)), nullptr);
    }
    if (done) {
      if (ctx.cancelled()) {
        result.error = ctx.err();
      } else if (ex.refused) {
        result.error = ex.refused;
      } else if (ex.dialError) {
        result.error = ex.dialError;
      } else if (ex.trustError) {
        result.error = ex.trustError;
      } else if (ex.stoppedByCaller) {
        // The caller closed the body: the connection is left in an unknown state.
      } else if (*done == CURLE_OK) {
        reusable = true;
      } else if (!(ex.redirecting && *done == CURLE_WRITE_ERROR)) {
        result.error = transferErr(ex, *done, errorBuffer);
        long connects = 0;
        curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
        result.staleConnection = kept && connects == 0 && ex.headerBytes == 0;
      }
    }
  }
  // Read before the handle leaves the multi handle, which alone knows the kept connection.
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (reusable) curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket);
  handle->socket = socket == CURL_SOCKET_BAD ? -1 : static_cast<int64_t>(socket);
  curl_multi_remove_handle(multi, easy);
  transport.giveBack(key, std::move(handle), reusable);
  if (!result.error && ex.redirecting) {
    result.redirected = true;
    result.location = ex.response.headers.get("Location");
  }
  return result;
}

// A control character in a header would end the line early: the rest would reach the server as
// headers or a request of its own.
Error checkHeaderText(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (hasHeaderBreakingChar(name)) return Error::fatal("invalid header field name");
    if (hasHeaderBreakingChar(value)) {
      return Error::fatal("invalid header field value for \"" + name + "\"");
    }
  }
  return Error();
}

}  // namespace

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equalFold(n, name)) return v;
  }
  return "";
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return true;
  }
  return false;
}

bool sameSite(std::string_view firstHost, std::string_view newHost) {
  std::string first = toLowerASCII(firstHost), next = toLowerASCII(newHost);
  if (next == first) return true;
  return next.size() > first.size() + 1 &&
         next.compare(next.size() - first.size(), first.size(), first) == 0 &&
         next[next.size() - first.size() - 1] == '.';
}

bool mayCarryCookie(const ParsedURL& given, const ParsedURL& target) {
  if (given.scheme == "https" && target.scheme != "https") return false;
  return sameSite(given.host, target.host);
}

bool mayCarryAuthorization(const ParsedURL& given, const ParsedURL& target) {
  return given.scheme == target.scheme && equalFold(given.host, target.host) &&
         given.port == target.port;
}

Error HttpClient::get(const CancelToken& ctx, const HttpRequest& req, const OnResponse& onResponse,
                      const OnBody& onBody) const {
  if (Error err = checkHeaderText(req.headers)) return err;
  std::string url = req.url;
  Headers headers = req.headers;
  // Credentials given for an address that does not parse go nowhere.
  const std::optional<ParsedURL> given =
      parseURL(req.credentialsURL.empty() ? req.url : req.credentialsURL);
  for (int hop = 0;; ++hop) {
    if (ctx.cancelled()) return ctx.err();
    auto parts = parseURL(url);
    if (!parts) return Error::failure("invalid URL: " + url);
    if (parts->scheme != "http" && parts->scheme != "https") {
      return Error::failure("unsupported protocol scheme \"" + parts->scheme + "\"");
    }
    if (const int port = std::atoi(parts->port.c_str()); isOwnAddress(parts->host, port)) {
      return ownAddressErr(parts->host, port);
    }
    // Once dropped on the way, they stay dropped for the rest of the redirects.
    if (!given || !mayCarryAuthorization(*given, *parts)) headers.remove("Authorization");
    if (!given || !mayCarryCookie(*given, *parts)) headers.remove("Cookie");
    HopResult hopResult = runHop(ctx, *transport_, url, *parts, headers, req.readRate,
                                 /*fresh=*/false, onResponse, onBody);
    if (hopResult.staleConnection) {
      // The kept connection carried something it should not have, or was closed as the request
      // went out; nothing reached the caller yet, so a new connection gets the same request.
      hopResult = runHop(ctx, *transport_, url, *parts, headers, req.readRate, /*fresh=*/true,
                         onResponse, onBody);
    }
    if (hopResult.error) return hopResult.error;
    if (!hopResult.redirected) return Error();
    if (hop == kMaxRedirects) return Error::failure("stopped after 10 redirects");
    auto next = resolveURL(url, hopResult.location);
    if (!next) return Error::failure("invalid redirect location: " + hopResult.location);
    url = *next;
  }
}

}  // namespace quenvar
