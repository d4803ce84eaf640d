#include "app/instance.hpp"

#include <cstdio>
#include <optional>

#include <curl/curl.h>

#include "api/server.hpp"
#include "base/json.hpp"
#include "engine/add.hpp"

namespace quenvar {

namespace {

struct Reply {
  long status = 0;
  std::string body;
  std::string error;  // empty unless the transport failed
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One request to the local instance, never through a proxy.
Reply call(const std::string& method, const std::string& url, const std::string& token,
           const std::optional<std::string>& body, long timeoutMs) {
  Reply reply;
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
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    const std::string& data = body ? *body : std::string();
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(data.size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, data.c_str());
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    reply.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace

bool replaceStale(const std::string& token, const std::string& base, std::string* oldBuild) {
  constexpr long kLimitMs = 4000;
  Reply state = call("GET", base + "/api/state?ev=2000000000", token, std::nullopt, kLimitMs);
  if (!state.error.empty() || state.status != 200) return false;
  auto doc = parseJSON(state.body);
  if (!doc || !doc->is_object()) return false;
  auto build = doc->find("build");
  if (build == doc->end() || !build->is_string()) return false;
  if (build->get<std::string>() == kBuild) return false;
  Reply quit = call("POST", base + "/api/quit", token, std::nullopt, kLimitMs);
  if (!quit.error.empty()) return false;
  if (oldBuild) *oldBuild = build->get<std::string>();
  return true;
}

bool handOver(const std::string& token, const std::vector<std::string>& links, bool background,
              const std::string& base) {
  constexpr long kLimitMs = 5000;
  bool arrived = true;
  auto post = [&](const std::string& path, const std::string& body) {
    Reply r = call("POST", base + path, token, body, kLimitMs);
    if (r.error.empty()) return;
    std::fprintf(stderr, "Quenvar is already running: %s\n", r.error.c_str());
    arrived = false;
  };
  if (!links.empty()) {
    AddRequest req;
    req.Start = true;
    for (const auto& link : links) req.Items.emplace_back().URL = link;
    post("/api/add", dumpJSON(toJSON(req)));
  }
  if (!background) post("/api/openui", "{}");
  return arrived;
}

}  // namespace quenvar
