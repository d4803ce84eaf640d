/*
 * Stores the segments and initialisation sections of media playlists as files in a work folder,
 * and finds out which segments are already there. Each body passes through fetchOnce, which
 * streams it, decrypted when it has a key, into a temporary file; moveInPlace then gives it the
 * final name, so a name ending in ".seg" or ".init" marks a finished file. The workers of
 * fetchSegments share an atomic counter that hands out indexes across the parts, a key cache, the
 * first failure and a child cancel token that stops them together. Progress goes into the Download
 * under its own lock.
 */
#include "hls/workers.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "hls/decrypt.hpp"
#include "hls/fetch.hpp"
#include "model/download.hpp"
#include "platform/file.hpp"
#include "transfer/host.hpp"

namespace quenvar {

namespace {

constexpr unsigned kSegmentFileMode = 0644;
// Received bytes gather in memory up to this size, so small network chunks do not each cost a disk
// write.
constexpr size_t kWriteBatch = 64 * 1024;

// Keys by URI. The lock is held while a key is fetched, so workers that need the same key wait
// for the first fetch and share its result; keys are fetched one at a time. Segments come in
// playlist order and a key covers a run of them, so the most recently used keys are enough to
// keep: a playlist may name hundreds of thousands.
class KeyCache {
 public:
  // A linear search is enough, as at most kKept keys are held. The key is copied out under the
  // lock, so the caller's copy survives a later eviction.
  Error get(TransferHost& host, const CancelToken& ctx, Download& d, const std::string& uri,
            std::string& key) {
    std::lock_guard lock(mu_);
    auto it =
        std::find_if(keys_.begin(), keys_.end(), [&](const auto& k) { return k.first == uri; });
    if (it != keys_.end()) {
      key = it->second;
      std::rotate(it, it + 1, keys_.end());  // the most recently used last
      return Error();
    }
    key.clear();
    bool tooLarge = false;
    Error err = fetchBytes(host, ctx, d, uri, 0, -1, [&](const char* data, size_t n) {
      // The size is tested before the append, so `key` never grows past 4096 bytes; returning
      // false ends the fetch.
      tooLarge = static_cast<int64_t>(key.size() + n) > kMaxKeyBytes;
      if (!tooLarge) key.append(data, n);
      return !tooLarge;
    });
    if (err) return err;
    if (tooLarge) return Error::fatal("encryption key is larger than 4 KiB");
    // Only a complete key gets here. A failed fetch leaves no entry, so the next caller that needs
    // the key fetches it again.
    keys_.emplace_back(uri, key);
    // The front is the least recently used: with A, B, C held, a hit on A leaves B, C, A, and B is
    // the next to go.
    if (keys_.size() > kKept) keys_.pop_front();
    return Error();
  }

 private:
  static constexpr size_t kKept = 64;
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> keys_;
};

void removeQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(fsPath(path), ec);
}

// One attempt: the body of `seg`, decrypted when it has a key, into `tmp`; `stored` receives
// the length written. A body over `limit` bytes (when > 0) fails with `tooLarge`. A local
// failure (disk, decryption) comes back fatal: no retry cures it.
Error fetchOnce(TransferHost& host, const CancelToken& transfer, Download& d,
                const MediaSegment& seg, const std::string& key, const std::string& tmp,
                int64_t limit, const char* tooLarge, int64_t& stored) {
  // A new decrypter for each attempt, because CBC chains every block to the one before and a retry
  // starts again at the first block.
  CBCDecrypter dec;
  const bool encrypted = !seg.keyURI.empty();
  if (encrypted) {
    if (Error err = dec.start(key, seg.iv)) return err;
  }
  Error err;
  File file = File::openReadWrite(tmp, kSegmentFileMode, err);
  if (err) return Error::fatal("disk write failed: " + err.message());
  // An earlier attempt or an interrupted run may have left a longer file; without this its tail
  // would stay behind a shorter body.
  if (Error e = file.truncate(0)) return Error::fatal("disk write failed: " + e.message());
  stored = 0;
  int64_t received = 0;
  std::string pending;
  // The extra 16 KiB lets a chunk cross the batch size without a reallocation: 65,535 bytes
  // pending plus a chunk of 16,384 make 81,919, just under the 81,920 reserved.
  pending.reserve(kWriteBatch + 16 * 1024);
  // The fetch callback can only answer true or false, so the reason for a local stop is kept here.
  Error stop;
  auto flush = [&] {
    if (pending.empty()) return true;
    if (Error e = file.writeAt(pending.data(), pending.size(), stored)) {
      stop = Error::fatal("disk write failed: " + e.message());
      return false;
    }
    stored += static_cast<int64_t>(pending.size());
    pending.clear();
    return true;
  };
  err = fetchBytes(host, transfer, d, seg.url, seg.offset, seg.length,
                   [&](const char* data, size_t n) {
                     // Counts bytes as received, before decryption. A body of exactly `limit`
                     // bytes passes and one more byte stops it; a limit of 0 turns the test off.
                     received += static_cast<int64_t>(n);
                     if (limit > 0 && received > limit) {
                       stop = Error::fatal(std::string(tooLarge));
                       return false;
                     }
                     if (encrypted) {
                       dec.update(data, n, pending);
                     } else {
                       pending.append(data, n);
                     }
                     return pending.size() < kWriteBatch || flush();
                   });
  // Checked before `err`, so that the local cause is reported rather than whatever the fetch makes
  // of being stopped by its callback.
  if (stop) return stop;
  if (err) return err;
  if (encrypted) {
    // Must come before the last flush, so that any bytes it adds to `pending` still reach the
    // file.
    if (Error e = dec.finish(pending)) return e;
  }
  if (!flush()) return stop;
  // Closed before the caller renames it, since some platforms refuse to rename an open file.
  file.close();
  return Error();
}

Error moveInPlace(const std::string& tmp, const std::string& path) {
  std::error_code ec;
  std::filesystem::rename(fsPath(tmp), fsPath(path), ec);
  if (ec) return Error::fatal("disk write failed: rename " + tmp + ": " + ec.message());
  return Error();
}

// Fetches one segment into `path` with up to kSegmentAttempts attempts; `stored` receives its
// length.
Error storeSegment(TransferHost& host, const CancelToken& transfer, Download& d, KeyCache& keys,
                   const MediaSegment& seg, const std::string& path, int64_t& stored) {
  std::string key;
  // The key is got once, ahead of the loop, and all attempts at the segment share it.
  if (!seg.keyURI.empty()) {
    if (Error err = keys.get(host, transfer, d, seg.keyURI, key)) return err;
  }
  const std::string tmp = path + ".tmp";
  Error err;
  for (int attempt = 1; attempt <= kSegmentAttempts; ++attempt) {
    err = fetchOnce(host, transfer, d, seg, key, tmp, 0, "", stored);
    if (!err) err = moveInPlace(tmp, path);
    if (!err) return Error();
    if (transfer.cancelled()) break;
    if (err.isFatal()) break;
    if (!host.backoff(transfer, std::chrono::seconds(attempt))) break;
  }
  removeQuietly(tmp);
  // Cancellation takes precedence, because an error from a fetch that was cut off says nothing
  // about the segment.
  return transfer.cancelled() ? transfer.err() : err;
}

// The first failure of a transfer's workers.
struct FailureSlot {
  std::mutex mu;
  Error first;
};

std::string numberedPath(const std::string& folder, const std::string& prefix, size_t i,
                         const char* suffix) {
  // Large enough for any 64-bit index: 20 digits, ".init" and the terminator take 26 bytes. Six
  // digits are a minimum, so index 1000000 gives "1000000.seg".
  char name[40];
  std::snprintf(name, sizeof name, "%06zu%s", i, suffix);
  return joinPath(folder, prefix + name);
}

}  // namespace

std::string SegmentFiles::segmentPath(size_t i) const {
  return numberedPath(folder, prefix, i, ".seg");
}

std::string SegmentFiles::initPath(size_t k) const {
  return numberedPath(folder, prefix, k, ".init");
}

bool holdsSegments(const std::string& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fsPath(folder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (endsWith(pathText(it->path().filename()), ".seg")) return true;
  }
  return false;
}

void countPresent(const std::vector<SegmentFiles>& parts, int& count, int64_t& bytes) {
  count = 0;
  bytes = 0;
  // One pass over the folder rather than a look-up per segment: a playlist may list millions.
  std::error_code ec;
  // `parts` must not be empty: at(0) throws otherwise. A folder that cannot be opened leaves both
  // totals at 0.
  for (auto it = std::filesystem::directory_iterator(fsPath(parts.at(0).folder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = pathText(it->path().filename());
    for (const auto& part : parts) {
      if (!startsWith(name, part.prefix) || !endsWith(name, ".seg")) continue;
      // With prefix "a", the name "a000012.seg" has 11 characters; less 1 for the prefix and 4 for
      // the suffix, 6 remain: "000012", index 12.
      const std::string_view digits =
          std::string_view(name).substr(part.prefix.size(), name.size() - part.prefix.size() - 4);
      size_t idx = 0;
      auto [end, bad] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
      // Comparing with the path built from the index rejects other spellings: "12.seg" also parses
      // as 12, but the segment's file is "000012.seg".
      if (bad != std::errc() || end != digits.data() + digits.size() || idx >= part.list->size() ||
          it->path() != fsPath(part.segmentPath(idx))) {
        continue;
      }
      std::error_code sizeErr;
      const auto size = it->file_size(sizeErr);
      if (sizeErr || !it->is_regular_file(sizeErr)) continue;
      ++count;
      bytes += static_cast<int64_t>(size);
    }
  }
}

Error storeInitSections(TransferHost& host, const CancelToken& ctx, Download& d,
                        const SegmentFiles& part) {
  for (size_t k = 0; k < part.list->initCount(); ++k) {
    InitSection init;
    if (Error err = part.list->initSection(k, init)) return err;
    MediaSegment seg;
    seg.url = init.url;
    seg.offset = init.offset;
    seg.length = init.length;
    const std::string path = part.initPath(k), tmp = path + ".tmp";
    int64_t stored = 0;
    Error err = fetchOnce(host, ctx, d, seg, "", tmp, kMaxInitBytes,
                          "initialisation section is larger than 16 MiB", stored);
    if (!err) err = moveInPlace(tmp, path);
    if (err) {
      removeQuietly(tmp);
      return ctx.cancelled() ? ctx.err() : err;
    }
  }
  return Error();
}

Error fetchSegments(TransferHost& host, const CancelToken& ctx, Download& d,
                    const std::vector<SegmentFiles>& parts, int workers) {
  // A child token lets one worker's failure stop the others while `ctx` stays uncancelled, which
  // is how the end of this function tells a failure from a cancellation by the caller.
  CancelToken transfer = ctx.child();
  KeyCache keys;
  FailureSlot failure;
  size_t total = 0;
  for (const auto& part : parts) total += part.list->size();
  std::atomic<size_t> next{0};
  auto fail = [&](const Error& err) {
    std::lock_guard lock(failure.mu);
    // Once the transfer is cancelled, the errors of the other workers are mostly its consequence,
    // so they are not recorded.
    if (!failure.first && !transfer.cancelled()) {
      failure.first = err;
      transfer.cancel();
    }
  };
  auto work = [&] {
    d.activeConns.fetch_add(1);
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= total || transfer.cancelled()) break;
      const SegmentFiles* part = parts.data();
      // Turns the overall index into a part and an index within it: with parts of 100 and 40
      // segments, 120 becomes segment 20 of the second. Empty parts are stepped over, and i <
      // total guarantees that the walk ends inside `parts`.
      for (; i >= part->list->size(); ++part) i -= part->list->size();
      const std::string path = part->segmentPath(i);
      std::error_code ec;
      if (std::filesystem::is_regular_file(fsPath(path), ec)) continue;  // counted at the start
      MediaSegment seg;
      int64_t stored = 0;
      Error err = part->list->segment(i, seg);
      if (!err) err = storeSegment(host, transfer, d, keys, seg, path, stored);
      if (err) {
        fail(err);
        break;
      }
      std::lock_guard lock(d.mu);
      d.HLSDone += 1;
      d.HLSBytes += stored;
    }
    // Every way out of the loop is a break, so the count also drops after a failure or a
    // cancellation.
    d.activeConns.fetch_sub(1);
  };
  // A request for 0 workers gives 1 and for 50 gives 16, but never more than there are segments: 3
  // segments start at most 3 threads, and none start no thread.
  const size_t count =
      std::min<size_t>(total, static_cast<size_t>(std::clamp(workers, 1, kMaxSegmentWorkers)));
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
