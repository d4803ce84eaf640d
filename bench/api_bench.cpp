// Times the local API as the page meets it, in three runs against an in-process Engine + Server +
// HttpServer on an ephemeral loopback port:
//
//   list:  "/api/state" with 10,000 entries in the list, polled back to back on one keep-alive
//          connection: the median reply time (target < 30 ms), and the longest wait of a probe
//          thread for the engine lock meanwhile (target < 2 ms), which bounds how long one poll
//          holds it. Then, for information, the same probe with the scheduler ticking too.
//   busy:  "/api/state" every 20 ms while 8 downloads from a local nginx run at full speed with
//          the real scheduler and transfers: the 99th percentile (target < 20 ms). The outputs
//          go to /dev/shm when it exists, so the disk does not set the pace.
//   idle:  200 keep-alive connections that made one request each and then stay idle: the growth
//          of this process's resident memory (target < 10 MB).
//
// Prints one summary line per target with "met" or "missed"; exits 1 when one was missed or a
// run failed. Options: --only=list,busy,idle (a subset), --size-mib=N (each download's size in
// the busy run, 512 by default; it shrinks when memory is short). Every temporary folder, every
// output and nginx are removed on every exit path, Ctrl-C included.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/http_server.hpp"
#include "api/server.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/desktop.hpp"
#include "support/nginx.hpp"

namespace {

using namespace quenvar;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 10000;
constexpr double kListMedianMs = 30;
constexpr double kLockMs = 2;
constexpr double kBusyP99Ms = 20;
constexpr int kDownloads = 8;
constexpr int kIdleConnections = 200;
constexpr double kIdleMB = 10;

// ---------------------------------------------------------------------------------------------
// Interruption: SIGINT and SIGTERM only raise a flag; every wait below looks at it and unwinds
// with Interrupted, so the destructors stop nginx and remove the folders.

std::atomic<bool> gInterrupted{false};

struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

void onSignal(int) {
  gInterrupted.store(true);
}

void checkInterrupted() {
  if (gInterrupted.load()) throw Interrupted();
}

void pause(Clock::duration d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    checkInterrupted();
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 50ms));
  }
}

// Polls `cond` every 10 ms until it holds or `limit` passes.
bool waitFor(Clock::duration limit, const std::function<bool()>& cond) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    checkInterrupted();
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Figures.

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Nearest-rank percentile (p in 0..100) of `v`; 0 for none.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100 * double(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

double maxOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

const char* verdict(bool met) {
  return met ? "met" : "missed";
}

// This process's resident set in bytes (VmRSS), 0 when unreadable.
int64_t residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Bytes of memory the system could hand out now (MemAvailable), 0 when unreadable.
int64_t availableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) {
      return std::strtoll(line.c_str() + 13, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// A temporary folder, removed with its content by the destructor.

class TempDir {
 public:
  TempDir(const fs::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp in " + parent.string());
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// A blocking HTTP/1.1 client on one keep-alive connection to 127.0.0.1, with the headers the
// page sends (the Host of the real address, whatever port is used here, and the token).

struct Reply {
  int status = 0;  // 0: no complete reply within the limit
  std::string body;
};

class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // GET `target`; the body goes to reply.body (its buffer is reused between calls).
  void get(const std::string& target, const std::string& token, Reply& reply,
           Clock::duration limit = 10s) {
    reply.status = 0;
    reply.body.clear();
    if (fd_ < 0) return;
    std::string head =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:6874\r\nAccept: application/json\r\n";
    if (!token.empty()) head += "X-Token: " + token + "\r\n";
    head += "\r\n";
    if (!sendAll(head)) return close();
    const auto deadline = Clock::now() + limit;
    // The header first, then exactly Content-Length bytes of body.
    raw_.clear();
    size_t headerEnd = std::string::npos;
    while ((headerEnd = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(raw_, deadline)) return close();
    }
    const std::string header = raw_.substr(0, headerEnd);
    if (header.compare(0, 9, "HTTP/1.1 ") != 0) return close();
    const int status = std::atoi(header.c_str() + 9);
    std::optional<size_t> length;
    for (size_t line = header.find("\r\n"); line != std::string::npos;
         line = header.find("\r\n", line + 2)) {
      static const char kName[] = "content-length:";
      const size_t at = line + 2;
      if (header.size() - at >= sizeof kName - 1 &&
          ::strncasecmp(header.c_str() + at, kName, sizeof kName - 1) == 0) {
        length = std::strtoull(header.c_str() + at + sizeof kName - 1, nullptr, 10);
      }
    }
    if (!length) return close();
    reply.body.assign(raw_, headerEnd + 4);
    while (reply.body.size() < *length) {
      if (!receive(reply.body, deadline)) return close();
    }
    if (reply.body.size() != *length) return close();  // nothing may follow the reply
    reply.status = status;
  }

 private:
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Appends what arrives next; false on close, error, time-out or interruption.
  bool receive(std::string& out, Clock::time_point deadline) {
    for (;;) {
      if (gInterrupted.load()) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string raw_;
};

// ---------------------------------------------------------------------------------------------
// The API as the program serves it, on 127.0.0.1 and a port of the system's choice.

class ApiServer {
 public:
  explicit ApiServer(Engine& engine) : server_(engine) {
    server_.openPath = [](const std::string&) {};
    server_.revealFile = [](const std::string&) {};
    http_ = HttpServer::listen(0);
    if (!http_) throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = http_->port();
    http_->start(server_.handler(), server_.headerHandler());
    std::lock_guard lock(engine.mu);
    token_ = engine.cfg.Token;
  }
  ~ApiServer() { http_->stop(2s); }
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  size_t connections() const { return http_->connections(); }

 private:
  Server server_;
  std::unique_ptr<HttpServer> http_;
  uint16_t port_ = 0;
  std::string token_;
};

// Runs Engine::Run on a thread; the destructor shuts the engine down (pausing what runs) and
// waits for the loop to end.
class Driver {
 public:
  explicit Driver(Engine& engine) : engine_(engine), thread_([&engine] { engine.Run(); }) {}
  ~Driver() {
    engine_.Shutdown();
    thread_.join();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

 private:
  Engine& engine_;
  std::thread thread_;
};

Config benchSettings(const std::string& baseDir) {
  Config cfg = defaultConfig();
  cfg.ProxyMode = "none";
  cfg.BaseDir = baseDir;
  return cfg;
}

std::string statusOf(const Download& d) {
  std::lock_guard lock(d.mu);
  return d.Status;
}

// ---------------------------------------------------------------------------------------------
// A list as a long-time user has it: mostly completed and paused entries, some queued, a few
// failed; the unfinished ones with 8 segments each, a third of all with a cookie.

void fillList(Engine& engine, int count) {
  static const char* const kWords[] = {
      "Annual",   "Report", "Lecture", "Season",   "Episode", "Ubuntu",   "Desktop", "Setup",
      "Portable", "Backup", "Archive", "Concert",  "Live",    "Remaster", "Deluxe",  "Edition",
      "Course",   "Module", "Project", "Dataset",  "Nightly", "Release",  "Final",   "Draft",
      "Studio",   "Sample", "Pack",    "Textures", "Manual",  "Handbook", "Podcast", "Interview"};
  struct Kind {
    const char* ext;
    const char* category;
    int64_t size;
  };
  static const Kind kKinds[] = {
      {"zip", "Compressed", 734003200}, {"iso", "Compressed", 4700000000},
      {"pdf", "Documents", 12582912},   {"epub", "Documents", 2097152},
      {"mp3", "Music", 9437184},        {"flac", "Music", 41943040},
      {"mkv", "Video", 2147483648},     {"mp4", "Video", 1073741824},
      {"exe", "Programs", 157286400},   {"deb", "Programs", 94371840},
      {"jpg", "Images", 4194304},       {"bin", "General", 268435456},
  };
  static const char* const kHosts[] = {"downloads.example.com", "cdn.files.example.net",
                                       "mirror.example.org", "media.example-video.test",
                                       "archive.example.edu"};
  std::mt19937 rng(20261031);
  auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
  const size_t words = std::size(kWords);

  std::lock_guard lock(engine.mu);
  engine.dls.reserve(engine.dls.size() + static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Kind& kind = kKinds[pick(std::size(kKinds))];
    std::string stem = std::string(kWords[pick(words)]) + "." + kWords[pick(words)] + "." +
                       kWords[pick(words)] + ".20" + std::to_string(10 + pick(16)) + "." +
                       std::to_string(100 + i);
    if (pick(3) == 0) stem += ".1080p.WEB-DL.x264-GROUP";
    auto d = std::make_shared<Download>();
    d->ID = randID(10);
    d->FileName = stem + "." + kind.ext;
    d->URL = std::string("https://") + kHosts[pick(std::size(kHosts))] + "/pub/" + kind.category +
             "/" + std::to_string(2015 + pick(11)) + "/" + d->FileName +
             (pick(4) == 0 ? "?token=" + randID(32) + "&expires=1767225600" : "");
    if (pick(2) == 0) d->Referer = "https://www.example.com/downloads/" + stem;
    d->Dir = std::string("/home/user/Downloads/") + kind.category;
    d->Category = kind.category;
    d->AutoName = d->AutoCat = true;
    d->Size = kind.size + static_cast<int64_t>(pick(1 << 20));
    d->Resumable = d->Probed = true;
    d->ETag = "\"" + randID(8) + "-" + randID(12) + "\"";
    d->LastMod = "Tue, 14 Oct 2025 08:12:55 GMT";
    d->QueueID = "main";
    d->Added = 1700000000 + int64_t(i) * 3600;
    d->Kind = "http";
    d->Conns = 8;
    if (i % 3 == 1) d->Cookie = "sessionid=" + randID(32) + "; csrftoken=" + randID(24);
    if (i % 50 == 7) d->Checksum = "sha256:" + randID(64);
    // 45 % completed, 40 % paused, 12 % queued, 3 % failed.
    const int roll = static_cast<int>(pick(100));
    d->Status = roll < 45 ? "completed" : roll < 85 ? "paused" : roll < 97 ? "queued" : "error";
    if (d->Status == "completed") {
      d->Completed = d->Added + 600;
    } else {
      if (d->Status == "error") d->Error = "HTTP 403 Forbidden: the link has expired";
      const int64_t part = d->Size / 8;
      for (int s = 0; s < 8; ++s) {
        const int64_t start = part * s;
        const int64_t end = s == 7 ? d->Size - 1 : start + part - 1;
        const int64_t done = static_cast<int64_t>(pick(1000)) * (end - start + 1) / 1000;
        d->Segments.push_back(std::make_shared<Segment>(Segment{start, end, start + done, false}));
      }
    }
    d->ensureLim();
    engine.dls.push_back(std::move(d));
  }
}

// ---------------------------------------------------------------------------------------------
// Watches the engine lock from a thread of its own: every ~100 µs it records how long taking
// `mu` takes. The longest wait bounds from below the longest time anyone held the lock.

class LockProbe {
 public:
  explicit LockProbe(std::mutex& mu) : mu_(mu), thread_([this] { run(); }) {}
  ~LockProbe() { stop(); }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;

  // Stops probing; the waits in ms.
  std::vector<double> stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return waits_;
  }

 private:
  void run() {
    waits_.reserve(1 << 16);
    while (!stop_.load()) {
      std::this_thread::sleep_for(100us);
      const auto t0 = Clock::now();
      mu_.lock();
      const auto t1 = Clock::now();
      mu_.unlock();
      waits_.push_back(ms(t1 - t0));
    }
  }

  std::mutex& mu_;
  std::atomic<bool> stop_{false};
  std::vector<double> waits_;
  std::thread thread_;
};

struct LockFigures {
  double max = 0, p99 = 0;
  size_t probes = 0, contended = 0;  // contended: waited more than 50 µs
  double contendedMedian = 0;        // about the typical hold of one who made the probe wait
};

LockFigures lockFigures(const std::vector<double>& waits) {
  LockFigures f;
  f.max = maxOf(waits);
  f.p99 = percentile(waits, 99);
  f.probes = waits.size();
  std::vector<double> contended;
  std::copy_if(waits.begin(), waits.end(), std::back_inserter(contended),
               [](double w) { return w > 0.05; });
  f.contended = contended.size();
  f.contendedMedian = percentile(contended, 50);
  return f;
}

void printLock(const char* label, const LockFigures& f) {
  std::printf(
      "  %s: max %.3f ms, p99 %.3f ms; %zu of %zu probes waited > 50 us, those for a "
      "median %.3f ms\n",
      label, f.max, f.p99, f.contended, f.probes, f.contendedMedian);
}

struct Outcome {
  std::string summary;
  bool met = false;
};

// ---------------------------------------------------------------------------------------------
// list: "/api/state" with 10,000 entries.

Outcome runList(const fs::path& tmp) {
  constexpr int kWarmup = 5, kMinCalls = 60;
  constexpr auto kMinTime = 3s;  // of polls under the lock probe
  std::printf("== list: /api/state with %d downloads\n", kEntries);
  TempDir data(tmp, "quenvar-api-bench-list-");
  Engine engine(data.path(), benchSettings(data.path() + "/dl"));
  fillList(engine, kEntries);
  ApiServer api(engine);
  Connection conn(api.port());
  if (!conn.open()) throw std::runtime_error("cannot connect to the API");

  Reply reply;
  conn.get("/api/state", api.token(), reply);
  if (reply.status != 200) {
    throw std::runtime_error("/api/state answered " + std::to_string(reply.status));
  }
  auto doc = parseJSON(reply.body);
  const size_t listed = doc && (*doc)["downloads"].is_array() ? (*doc)["downloads"].size() : 0;
  if (listed != static_cast<size_t>(kEntries)) {
    throw std::runtime_error("/api/state listed " + std::to_string(listed) + " downloads");
  }
  const size_t bytes = reply.body.size();
  for (int i = 1; i < kWarmup; ++i) conn.get("/api/state", api.token(), reply);

  auto poll = [&](std::vector<double>& times, int minCalls, Clock::duration minTime) {
    const auto start = Clock::now();
    while (static_cast<int>(times.size()) < minCalls || Clock::now() - start < minTime) {
      checkInterrupted();
      const auto t0 = Clock::now();
      conn.get("/api/state", api.token(), reply);
      const auto t1 = Clock::now();
      if (reply.status != 200) {
        throw std::runtime_error("/api/state failed during the run (" +
                                 std::to_string(reply.status) + ")");
      }
      times.push_back(ms(t1 - t0));
    }
  };

  // The reply times without the probe, whose wake-ups would compete for the CPU; then the
  // lock with it.
  std::vector<double> times;
  poll(times, kMinCalls, 0s);
  const double median = percentile(times, 50);
  std::printf(
      "  reply %.2f MB; %zu calls after %d warm-up: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
      double(bytes) / 1e6, times.size(), kWarmup, median, percentile(times, 90), maxOf(times));
  LockFigures lock;
  {
    std::vector<double> probed;
    LockProbe probe(engine.mu);
    poll(probed, 0, kMinTime);
    lock = lockFigures(probe.stop());
    const std::string label =
        "engine lock wait (probe every ~100 us, " + std::to_string(probed.size()) + " calls)";
    printLock(label.c_str(), lock);
  }

  // For information: the scheduler's tick also walks the whole list under the lock.
  {
    std::vector<double> more;
    Driver driver(engine);
    LockProbe probe(engine.mu);
    poll(more, 0, 3500ms);
    LockFigures withTick = lockFigures(probe.stop());
    std::printf("  (info) with the scheduler ticking: state median %.2f ms\n",
                percentile(more, 50));
    printLock("(info) lock wait with the scheduler ticking", withTick);
  }

  Outcome out;
  out.met = median < kListMedianMs && lock.max < kLockMs;
  char line[400];
  std::snprintf(line, sizeof line,
                "state, %d downloads: median %.2f ms (target < %.0f), engine lock wait max "
                "%.3f ms p99 %.3f ms (target < %.0f): %s",
                kEntries, median, kListMedianMs, lock.max, lock.p99, kLockMs, verdict(out.met));
  out.summary = line;
  std::printf("  %s\n", line);
  return out;
}

// ---------------------------------------------------------------------------------------------
// busy: "/api/state" while 8 downloads run at full speed from nginx.

// Writes and deletes `bytes` of scratch in `dir`, so memory the host took back is touched again
// before the timed run and not during it.
void touchMemory(const std::string& dir, int64_t bytes) {
  const std::string path = dir + "/scratch.bin";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::vector<char> buf(size_t(8) << 20, 1);
    for (int64_t left = bytes; left > 0; left -= static_cast<int64_t>(buf.size())) {
      if (gInterrupted.load()) break;
      if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) break;
    }
    std::fclose(f);
  }
  std::error_code ec;
  fs::remove(path, ec);
  checkInterrupted();
}

Outcome runBusy(const fs::path& tmp, int64_t sizeMiB) {
  constexpr auto kInterval = 20ms;
  constexpr auto kMaxWindow = 60s;
  std::printf("== busy: /api/state every %lld ms during %d downloads\n",
              static_cast<long long>(kInterval.count()), kDownloads);

  // Outputs on tmpfs when there is one; they are real bytes, so they must fit in memory.
  std::error_code ec;
  const bool shm = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  const fs::path outParent = shm ? fs::path("/dev/shm") : tmp;
  int64_t room = availableMemory();
  struct statvfs vfs {};
  if (::statvfs(outParent.c_str(), &vfs) == 0) {
    const int64_t free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    room = room > 0 ? std::min(room, free) : free;
  }
  // Half of what is available, for outputs plus the scratch pass.
  const int64_t fitMiB = room / 2 / kDownloads >> 20;
  if (fitMiB < sizeMiB) {
    std::printf("  only room for %lld MiB per download (asked %lld)\n",
                static_cast<long long>(fitMiB), static_cast<long long>(sizeMiB));
    sizeMiB = fitMiB;
  }
  if (sizeMiB < 64) throw std::runtime_error("not enough memory for the downloads");
  const int64_t size = sizeMiB << 20;

  TempDir data(tmp, "quenvar-api-bench-busy-");
  TempDir out(outParent, "quenvar-api-bench-out-");
  std::printf("  %d x %lld MiB from nginx to %s\n", kDownloads, static_cast<long long>(sizeMiB),
              out.path().c_str());
  touchMemory(out.path(), size * kDownloads + (int64_t(64) << 20));

  test::Nginx nginx;
  std::vector<AddItem> items;
  for (int i = 0; i < kDownloads; ++i) {
    const std::string name = "payload-" + std::to_string(i) + ".bin";
    const fs::path file = fs::path(nginx.root()) / name;
    std::ofstream(file, std::ios::binary).close();
    fs::resize_file(file, static_cast<uintmax_t>(size));  // sparse: nginx sends zeros
    AddItem item;
    item.URL = nginx.url("/" + name);
    item.Dir = out.path();
    items.push_back(item);
  }

  Config cfg = benchSettings(out.path());
  cfg.MaxConcurrent = kDownloads;
  cfg.Conns = 8;
  for (auto& q : *cfg.Queues) q.MaxParallel = kDownloads;
  Engine engine(data.path(), cfg);
  ApiServer api(engine);
  Driver driver(engine);
  const auto added = engine.Add(items, /*start=*/true, "", /*conns=*/8, /*limitKB=*/0);
  if (added.size() != static_cast<size_t>(kDownloads)) {
    throw std::runtime_error("the engine took " + std::to_string(added.size()) + " downloads");
  }
  auto allDownloading = [&] {
    return std::all_of(added.begin(), added.end(),
                       [](const auto& d) { return statusOf(*d) == "downloading"; });
  };
  auto stored = [&] {
    int64_t sum = 0;
    for (const auto& d : added) {
      std::lock_guard lock(d->mu);
      sum += d->downloadedLocked();
    }
    return sum;
  };
  if (!waitFor(30s, allDownloading)) {
    std::string states;
    for (const auto& d : added) states += " " + statusOf(*d);
    throw std::runtime_error("the downloads did not all start:" + states);
  }

  Connection conn(api.port());
  if (!conn.open()) throw std::runtime_error("cannot connect to the API");
  Reply reply;
  std::vector<double> times;
  const int64_t bytes0 = stored();
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < kMaxWindow) {
    checkInterrupted();
    if (!allDownloading()) break;
    const auto t0 = Clock::now();
    conn.get("/api/state", api.token(), reply);
    const auto t1 = Clock::now();
    if (reply.status != 200) {
      throw std::runtime_error("/api/state failed during the downloads (" +
                               std::to_string(reply.status) + ")");
    }
    // A poll counts when all were running from before it began until after it ended.
    if (!allDownloading()) break;
    times.push_back(ms(t1 - t0));
    next += kInterval;
    const auto now = Clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  const double rate = double(stored() - bytes0) / window / 1e6;
  const double p50 = percentile(times, 50), p99 = percentile(times, 99), max = maxOf(times);
  std::printf(
      "  %zu polls in %.1f s at %.0f MB/s altogether: p50 %.2f ms, p99 %.2f ms, "
      "max %.2f ms\n",
      times.size(), window, rate, p50, p99, max);
  Outcome result;
  constexpr size_t kMinPolls = 50;
  if (times.size() < kMinPolls) {
    std::printf("  too few polls (%zu < %zu): the downloads ended too soon; raise --size-mib\n",
                times.size(), kMinPolls);
  }
  result.met = times.size() >= kMinPolls && p99 < kBusyP99Ms;
  char line[400];
  std::snprintf(line, sizeof line,
                "state during %d downloads at %.0f MB/s: p50 %.2f ms, p99 %.2f ms (target < "
                "%.0f), max %.2f ms over %zu polls: %s",
                kDownloads, rate, p50, p99, kBusyP99Ms, max, times.size(), verdict(result.met));
  result.summary = line;
  std::printf("  %s\n", line);
  return result;
}

// ---------------------------------------------------------------------------------------------
// idle: the memory that 200 idle keep-alive connections hold.

Outcome runIdle(const fs::path& tmp) {
  std::printf("== idle: %d idle keep-alive connections\n", kIdleConnections);
  TempDir data(tmp, "quenvar-api-bench-idle-");
  Engine engine(data.path(), benchSettings(data.path() + "/dl"));
  ApiServer api(engine);
  Reply reply;
  {
    // One request first, so the serving thread and the handler's first allocations are in
    // place before the count begins.
    Connection warm(api.port());
    warm.get("/ext/ping", "", reply);
    if (reply.status != 200) {
      throw std::runtime_error("/ext/ping answered " + std::to_string(reply.status));
    }
  }
  if (!waitFor(5s, [&] { return api.connections() == 0; })) {
    throw std::runtime_error("the warm-up connection stayed open");
  }
  pause(300ms);
  const int64_t before = residentBytes();

  std::vector<std::unique_ptr<Connection>> conns;
  conns.reserve(kIdleConnections);
  for (int i = 0; i < kIdleConnections; ++i) {
    checkInterrupted();
    auto c = std::make_unique<Connection>(api.port());
    c->get("/ext/ping", "", reply);
    if (reply.status != 200) {
      throw std::runtime_error("connection " + std::to_string(i) + ": /ext/ping answered " +
                               std::to_string(reply.status));
    }
    conns.push_back(std::move(c));
  }
  reply = Reply{};
  if (!waitFor(5s, [&] { return api.connections() == static_cast<size_t>(kIdleConnections); })) {
    throw std::runtime_error("the server holds " + std::to_string(api.connections()) +
                             " connections, not " + std::to_string(kIdleConnections));
  }
  pause(1s);
  const int64_t after = residentBytes();
  const size_t open = api.connections();
  conns.clear();

  const double delta = double(after - before) / 1e6;
  std::printf("  RSS %.1f MB before, %.1f MB with %zu idle connections: +%.2f MB (%.1f KB each)\n",
              double(before) / 1e6, double(after) / 1e6, open, delta,
              double(after - before) / 1e3 / kIdleConnections);
  Outcome out;
  out.met = before > 0 && after > 0 && delta < kIdleMB;
  char line[300];
  std::snprintf(line, sizeof line,
                "%d idle keep-alive connections: RSS +%.2f MB (target < %.0f): %s",
                kIdleConnections, delta, kIdleMB, verdict(out.met));
  out.summary = line;
  std::printf("  %s\n", line);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool list = true, busy = true, idle = true;
  int64_t sizeMiB = 512;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--only=", 0) == 0) {
      const std::string which = "," + arg.substr(7) + ",";
      list = which.find(",list,") != std::string::npos;
      busy = which.find(",busy,") != std::string::npos;
      idle = which.find(",idle,") != std::string::npos;
    } else if (arg.rfind("--size-mib=", 0) == 0) {
      sizeMiB = std::strtoll(arg.c_str() + 11, nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: api_bench [--only=list,busy,idle] [--size-mib=N]\n");
      return 2;
    }
  }
  if (sizeMiB <= 0) {
    std::fprintf(stderr, "api_bench: --size-mib must be positive\n");
    return 2;
  }

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const fs::path tmp = fs::temp_directory_path();
  std::vector<Outcome> outcomes;
  int failed = 0;
  // The idle run goes first, while the heap is still small and fresh: afterwards, memory freed
  // by the other runs would absorb the connections' allocations and hide them.
  const std::vector<std::pair<bool, std::function<Outcome()>>> runs = {
      {idle, [&] { return runIdle(tmp); }},
      {list, [&] { return runList(tmp); }},
      {busy, [&] { return runBusy(tmp, sizeMiB); }},
  };
  for (const auto& [wanted, run] : runs) {
    if (!wanted) continue;
    try {
      outcomes.push_back(run());
    } catch (const Interrupted&) {
      std::fprintf(stderr, "api_bench: interrupted\n");
      return 130;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "api_bench: run failed: %s\n", e.what());
      outcomes.push_back({std::string("run failed: ") + e.what(), false});
      ++failed;
    }
    std::fflush(stdout);
  }

  std::printf("== summary\n");
  int missed = 0;
  for (const auto& o : outcomes) {
    std::printf("%s\n", o.summary.c_str());
    missed += !o.met;
  }
  return missed == 0 && failed == 0 ? 0 : 1;
}
