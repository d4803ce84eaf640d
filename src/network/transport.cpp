#include "network/transport.hpp"

#include <curl/curl.h>

#include <algorithm>

#include "platform/memory.hpp"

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
  // One connection per handle, so that the pool's limits count connections. (The default size
  // shrinks to nothing once no transfer is attached, which would close it.)
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
}

Transport::Handle::~Handle() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

bool Transport::Handle::clean() const {
  if (socket == -1) return false;
  curl_waitfd fd{static_cast<curl_socket_t>(socket), CURL_WAIT_POLLIN, 0};
  int ready = 0;
  // libcurl's own poll keeps this portable; nothing else waits on this multi handle now.
  if (curl_multi_wait(multi, &fd, 1, 0, &ready) != CURLM_OK) return false;
  return ready == 0 && fd.revents == 0;
}

struct Transport::Idle {
  HandlePtr handle;
  std::chrono::steady_clock::time_point since;
};

void Transport::HandleDeleter::operator()(Handle* h) const {
  delete h;
}

Transport::Transport(std::optional<ProxySpec> spec, std::string caFile)
    : spec_(std::move(spec)), caFile_(std::move(caFile)) {
  globalInit();
  if (!spec_) return;
  bypass_ = parseBypass(spec_->Bypass);
  // SOCKS4 goes through the own dialer. SOCKS5 names are resolved by the proxy ("h").
  if (spec_->Type == "socks4") return;
  std::string scheme = spec_->Type == "socks5"  ? "socks5h"
                       : spec_->Type == "https" ? "https"
                                                : "http";
  proxyURL_ = scheme + "://" + spec_->addr();
}

Transport::~Transport() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  sweepWake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

Transport::Route Transport::routeFor(std::string_view host) const {
  if (!spec_ || bypass_.match(host)) return {};
  if (spec_->Type == "socks4") return {"", true};
  return {proxyURL_, false};
}

Transport::HandlePtr Transport::checkout(const std::string& key) {
  for (;;) {
    Idle last;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end()) break;
      last = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) idle_.erase(it);
      if (std::chrono::steady_clock::now() - last.since >= idleTimeout_) continue;
    }
    // Polled outside the lock; a connection that turned unclean while idle closes here.
    if (last.handle->clean()) return std::move(last.handle);
  }
  return HandlePtr(new Handle());
}

void Transport::giveBack(const std::string& key, HandlePtr handle, bool reusable) {
  if (!reusable || !handle || !handle->clean()) return;
  Idle dropped;  // closed outside the lock
  std::lock_guard lock(mu_);
  auto& list = idle_[key];
  list.push_back(Idle{std::move(handle), std::chrono::steady_clock::now()});
  if (list.size() > kIdlePerHost) {
    dropped = std::move(list.front());
    list.erase(list.begin());
  }
  if (!sweeper_.joinable()) sweeper_ = std::thread([this] { sweep(); });
  if (idle_.size() == 1 && list.size() == 1) sweepWake_.notify_one();  // the pool was empty
}

void Transport::closeIdleConnections() {
  std::map<std::string, std::vector<Idle>> all;
  std::lock_guard lock(mu_);
  all.swap(idle_);
}

void Transport::setIdleTimeout(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    idleTimeout_ = timeout;
  }
  sweepWake_.notify_all();
}

void Transport::sweep() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Idle> expired;
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      auto keep = std::find_if(list.begin(), list.end(),
                               [&](const Idle& i) { return now - i.since < idleTimeout_; });
      std::move(list.begin(), keep, std::back_inserter(expired));
      list.erase(list.begin(), keep);
      if (list.empty()) {
        it = idle_.erase(it);
        continue;
      }
      auto due = list.front().since + idleTimeout_;
      if (!next || due < *next) next = due;
      ++it;
    }
    if (!expired.empty()) {
      // Closing a connection may take a moment (TLS close notify): never under the lock.
      const bool emptied = idle_.empty();
      lock.unlock();
      expired.clear();
      // The last idle connection is gone: the memory of the work that ended goes back too.
      if (emptied) releaseFreeMemory();
      lock.lock();
      continue;
    }
    if (next) {
      sweepWake_.wait_until(lock, *next);
    } else {
      sweepWake_.wait(lock);
    }
  }
}

std::shared_ptr<Transport> buildTransport(std::optional<ProxySpec> spec, std::string caFile) {
  return std::make_shared<Transport>(std::move(spec), std::move(caFile));
}

}  // namespace quenvar
