/*
 * Sends requests to the instance behind the local address, one blocking curl transfer at a time.
 * The three public functions all go through call(), which connects afresh for each request, has
 * checkHolder look up who owns the other end, and only then lets the token out. The verdict lives
 * in the caller's AddressHolder, so one launch must pass the same one throughout: once it is
 * foreign, later calls fail before curl is touched.
 */
#include "app/instance.hpp"

#include <cstdio>
#include <optional>

#include <curl/curl.h>
#include <boost/asio/ip/address.hpp>

#include "api/server.hpp"
#include "base/json.hpp"
#include "engine/add.hpp"
#include "platform/peer.hpp"

namespace quenvar {

namespace {

// An HTTP refusal is still a reply: `error` stays empty and `status` is 403, say, while a failed
// transport leaves `status` at 0.
struct Reply {
  long status = 0;
  std::string body;
  std::string error;  // empty unless the transport failed
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// False, with `out` untouched, when the text is no IP address. IPv4 fills only the first 4 bytes
// of the array, so `v6` must be read with it.
bool toEndpoint(const char* ip, int port, IpEndpoint& out) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  if (ec) return false;
  out.port = static_cast<uint16_t>(port);
  out.v6 = address.is_v6();
  if (out.v6) {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  }
  return true;
}

// Runs once the connection stands and before the request is sent: only a process of this user
// may receive it.
int checkHolder(void* user, char* serverIP, char* localIP, int serverPort, int localPort) {
  auto& holder = *static_cast<AddressHolder*>(user);
  IpEndpoint local, server;
  PeerOwner owner = PeerOwner::unknown;
  // Stands only if an address cannot be parsed; the owner is then still unknown, which is refused
  // just like another user.
  std::string error = "unreadable connection addresses";
  if (toEndpoint(localIP, localPort, local) && toEndpoint(serverIP, serverPort, server)) {
    error.clear();
    owner = tcpPeerOwner(local, server, error);
  }
  if (owner == PeerOwner::sameUser) return CURL_PREREQFUNC_OK;
  holder.foreign = true;
  // Left empty for a known other user, which lets callers tell the two refusals apart.
  if (owner == PeerOwner::unknown) holder.why = error;
  return CURL_PREREQFUNC_ABORT;
}

// One request to the local instance, never through a proxy, and never to another user's
// process: once `holder` is foreign nothing is sent.
Reply call(const std::string& method, const std::string& url, const std::string& token,
           const std::optional<std::string>& body, long timeoutMs, AddressHolder& holder) {
  Reply reply;
  if (holder.foreign) {
    reply.error = "another user's program holds the address";
    return reply;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    reply.error = "out of memory";
    return reply;
  }
  char errbuf[CURL_ERROR_SIZE] = "";
  const std::string tokenHeader = "X-Token: " + token;
  curl_slist* headers = curl_slist_append(nullptr, tokenHeader.c_str());
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this curl could take a proxy from the environment, and checkHolder would judge the
  // proxy's socket instead of the instance's.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, checkHolder);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &holder);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    const std::string& data = body ? *body : std::string();
    // Set before the copy, because curl then copies exactly this many bytes. The copy is needed as
    // `data` ends with this block, before the transfer runs.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(data.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, data.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  // Tested before `rc`, since the abort from checkHolder also shows up there as a plain transfer
  // error.
  if (holder.foreign) {
    reply.error = "another user's program holds the address";
  } else if (rc != CURLE_OK) {
    reply.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace

// Compares builds for equality, not age, so an older program also replaces a newer one. A timeout,
// a status other than 200 or a reply without a string `build` leaves the instance running. True
// does not mean that the address is free: the caller still has to retry its listen.
bool replaceStale(const std::string& token, AddressHolder& holder, const std::string& base,
                  std::string* oldBuild) {
  constexpr long kLimitMs = 4000;
  Reply state =
      call("GET", base + "/api/state?ev=2000000000", token, std::nullopt, kLimitMs, holder);
  if (!state.error.empty() || state.status != 200) return false;
  auto doc = parseJSON(state.body);
  if (!doc || !doc->is_object()) return false;
  auto build = doc->find("build");
  if (build == doc->end() || !build->is_string()) return false;
  if (build->get<std::string>() == kBuild) return false;
  Reply quit = call("POST", base + "/api/quit", token, std::nullopt, kLimitMs, holder);
  if (!quit.error.empty()) return false;
  if (oldBuild) *oldBuild = build->get<std::string>();
  return true;
}

bool askToQuit(const std::string& token, AddressHolder& holder, const std::string& base,
               std::string* error) {
  constexpr long kLimitMs = 4000;
  Reply quit = call("POST", base + "/api/quit", token, std::nullopt, kLimitMs, holder);
  // A refused token, say: the instance will not quit, which waiting would only find out later.
  if (quit.error.empty() && quit.status != 200) quit.error = "HTTP " + std::to_string(quit.status);
  if (error) *error = quit.error;
  return quit.error.empty();
}

// With no links and `background` set nothing is sent, and the result is true.
bool handOver(const std::string& token, const std::vector<std::string>& links, bool background,
              AddressHolder& holder, const std::string& base) {
  constexpr long kLimitMs = 5000;
  bool arrived = true;
  auto post = [&](const std::string& path, const std::string& body) {
    Reply r = call("POST", base + path, token, body, kLimitMs, holder);
    if (r.error.empty()) return;
    arrived = false;
    if (holder.foreign) return;  // the caller says so once
    std::fprintf(stderr, "Quenvar is already running: %s\n", r.error.c_str());
  };
  if (!links.empty()) {
    AddRequest req;
    req.Start = true;
    for (const auto& link : links) req.Items.emplace_back().URL = link;
    post("/api/add", dumpJSON(toJSON(req)));
  }
  // Tried even if the links failed to arrive; with a foreign holder call() returns at once.
  if (!background) post("/api/openui", "{}");
  return arrived;
}

}  // namespace quenvar
