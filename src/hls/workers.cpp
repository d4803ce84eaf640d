#include "hls/workers.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "hls/decrypt.hpp"
#include "hls/fetch.hpp"
#include "model/download.hpp"
#include "platform/file.hpp"
#include "transfer/host.hpp"

namespace quenvar {

namespace {

constexpr unsigned kSegmentFileMode = 0644;
constexpr size_t kWriteBatch = 64 * 1024;

// Keys by URI. The lock is held while a key is fetched, so workers that need the same key wait
// for the first fetch and share its result; keys are fetched one at a time.
class KeyCache {
 public:
  Error get(TransferHost& host, const CancelToken& ctx, Download& d, const std::string& uri,
            std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(uri); it != keys_.end()) {
      key = it->second;
      return Error();
    }
    if (Error err = fetchAll(host, ctx, d, uri, 0, -1, key)) return err;
    keys_[uri] = key;
    return Error();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> keys_;
};

void removeQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// One attempt: the segment's body, decrypted when it has a key, into `tmp`; `stored` receives
// the length written. A local failure (disk, decryption) comes back fatal: no retry cures it.
Error fetchOnce(TransferHost& host, const CancelToken& transfer, Download& d,
                const MediaSegment& seg, const std::string& key, const std::string& tmp,
                int64_t& stored) {
  CBCDecrypter dec;
  const bool encrypted = !seg.keyURI.empty();
  if (encrypted) {
    if (Error err = dec.start(key, seg.iv)) return err;
  }
  Error err;
  File file = File::openReadWrite(tmp, kSegmentFileMode, err);
  if (err) return Error::fatal("disk write failed: " + err.message());
  if (Error e = file.truncate(0)) return Error::fatal("disk write failed: " + e.message());
  stored = 0;
  std::string pending;
  pending.reserve(kWriteBatch + 16 * 1024);
  Error writeFailed;
  auto flush = [&] {
    if (pending.empty()) return true;
    if (Error e = file.writeAt(pending.data(), pending.size(), stored)) {
      writeFailed = Error::fatal("disk write failed: " + e.message());
      return false;
    }
    stored += static_cast<int64_t>(pending.size());
    pending.clear();
    return true;
  };
  err = fetchBytes(host, transfer, d, seg.url, seg.offset, seg.length,
                   [&](const char* data, size_t n) {
                     if (encrypted) {
                       dec.update(data, n, pending);
                     } else {
                       pending.append(data, n);
                     }
                     return pending.size() < kWriteBatch || flush();
                   });
  if (writeFailed) return writeFailed;
  if (err) return err;
  if (encrypted) {
    if (Error e = dec.finish(pending)) return e;
  }
  if (!flush()) return writeFailed;
  file.close();
  return Error();
}

// Fetches one segment into its file with up to kSegmentAttempts attempts; `stored` receives
// its length.
Error storeSegment(TransferHost& host, const CancelToken& transfer, Download& d, KeyCache& keys,
                   const SegmentJob& job, int64_t& stored) {
  std::string key;
  if (!job.seg.keyURI.empty()) {
    if (Error err = keys.get(host, transfer, d, job.seg.keyURI, key)) return err;
  }
  const std::string tmp = job.path + ".tmp";
  Error err;
  for (int attempt = 1; attempt <= kSegmentAttempts; ++attempt) {
    err = fetchOnce(host, transfer, d, job.seg, key, tmp, stored);
    if (!err) {
      std::error_code ec;
      std::filesystem::rename(tmp, job.path, ec);
      if (!ec) return Error();
      err = Error::fatal("disk write failed: rename " + tmp + ": " + ec.message());
    }
    if (transfer.cancelled()) break;
    if (err.isFatal()) break;
    if (!host.backoff(transfer, std::chrono::seconds(attempt))) break;
  }
  removeQuietly(tmp);
  return transfer.cancelled() ? transfer.err() : err;
}

// The first failure of a transfer's workers.
struct FailureSlot {
  std::mutex mu;
  Error first;
};

}  // namespace

std::string segmentPath(const std::string& folder, const std::string& prefix, int idx) {
  char name[32];
  std::snprintf(name, sizeof name, "%06d.seg", idx);
  return (std::filesystem::path(folder) / (prefix + name)).string();
}

void countPresent(const std::vector<SegmentJob>& jobs, int& count, int64_t& bytes) {
  count = 0;
  bytes = 0;
  for (const auto& job : jobs) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(job.path, ec);
    if (ec) continue;
    ++count;
    bytes += static_cast<int64_t>(size);
  }
}

Error fetchSegments(TransferHost& host, const CancelToken& ctx, Download& d,
                    const std::vector<SegmentJob>& jobs, int workers) {
  CancelToken transfer = ctx.child();
  KeyCache keys;
  FailureSlot failure;
  std::atomic<size_t> next{0};
  auto work = [&] {
    d.activeConns.fetch_add(1);
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= jobs.size() || transfer.cancelled()) break;
      std::error_code ec;
      if (std::filesystem::is_regular_file(jobs[i].path, ec)) continue;  // counted at the start
      int64_t stored = 0;
      if (Error err = storeSegment(host, transfer, d, keys, jobs[i], stored)) {
        std::lock_guard lock(failure.mu);
        if (!failure.first && !transfer.cancelled()) {
          failure.first = err;
          transfer.cancel();
        }
        break;
      }
      std::lock_guard lock(d.mu);
      d.HLSDone += 1;
      d.HLSBytes += stored;
    }
    d.activeConns.fetch_sub(1);
  };
  const size_t count = std::min<size_t>(
      jobs.size(), static_cast<size_t>(std::clamp(workers, 1, kMaxSegmentWorkers)));
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 0; i < count; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  transfer.cancel();
  if (ctx.cancelled()) return ctx.err();
  std::lock_guard lock(failure.mu);
  return failure.first;
}

}  // namespace quenvar
