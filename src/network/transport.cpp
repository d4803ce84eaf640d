#include "network/transport.hpp"

#include <curl/curl.h>

#include <algorithm>

namespace quenvar {

namespace {

void globalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

Transport::Handle::Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {
  // Its default size shrinks to nothing once no transfer is attached, closing the connection.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
}

Transport::Handle::~Handle() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

struct Transport::Idle {
  HandlePtr handle;
  std::chrono::steady_clock::time_point since;
};

void Transport::HandleDeleter::operator()(Handle* h) const {
  delete h;
}

Transport::Transport(std::optional<ProxySpec> spec) : spec_(std::move(spec)) {
  globalInit();
  if (!spec_) return;
  bypass_ = parseBypass(spec_->Bypass);
  // Name resolution stays with the SOCKS proxy ("h" and "a" variants), as for HTTP proxies.
  std::string scheme = spec_->Type == "socks5"   ? "socks5h"
                       : spec_->Type == "socks4" ? "socks4a"
                       : spec_->Type == "https"  ? "https"
                                                 : "http";
  proxyURL_ = scheme + "://" + spec_->addr();
}

Transport::~Transport() = default;

std::string Transport::proxyFor(std::string_view host) const {
  if (!spec_ || bypass_.match(host)) return "";
  return proxyURL_;
}

Transport::HandlePtr Transport::checkout(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Idle> expired;  // destroyed outside the lock: closing may touch the network
  HandlePtr found;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      auto& list = it->second;
      while (!list.empty()) {
        Idle last = std::move(list.back());
        list.pop_back();
        if (now - last.since < kIdleTimeout) {
          found = std::move(last.handle);
          break;
        }
        expired.push_back(std::move(last));
      }
      if (list.empty()) idle_.erase(it);
    }
  }
  if (found) return found;
  return HandlePtr(new Handle());
}

void Transport::giveBack(const std::string& key, HandlePtr handle, bool reusable) {
  if (!reusable || !handle) return;
  std::vector<Idle> dropped;
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    list.push_back(Idle{std::move(handle), std::chrono::steady_clock::now()});
    if (list.size() > kIdlePerHost) {
      dropped.push_back(std::move(list.front()));
      list.erase(list.begin());
    }
  }
}

void Transport::closeIdleConnections() {
  std::map<std::string, std::vector<Idle>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(idle_);
  }
}

std::shared_ptr<Transport> buildTransport(std::optional<ProxySpec> spec) {
  return std::make_shared<Transport>(std::move(spec));
}

}  // namespace quenvar
