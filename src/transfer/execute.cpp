#include "transfer/execute.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "hls/download.hpp"
#include "model/download.hpp"
#include "transfer/completion.hpp"
#include "transfer/host.hpp"
#include "transfer/naming.hpp"
#include "transfer/probe.hpp"
#include "transfer/request.hpp"
#include "transfer/segments.hpp"

namespace quenvar {

namespace {

constexpr auto kWorkerStagger = std::chrono::milliseconds(120);
constexpr unsigned kPartFileMode = 0644;
constexpr size_t kWriteBatch = 64 * 1024;
// Each worker starts the disk on what it wrote every so many bytes, so the flush at the end
// does not have the whole file left to write.
constexpr int64_t kWritebackEvery = 8 << 20;
// Free names chosen in turn when the part path of a new download is found taken.
constexpr int kCreateAttempts = 3;
// The largest rest of a response read past a segment's end to keep its connection.
constexpr int64_t kDrainLimit = 256 * 1024;

void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(fsPath(path), ec);
}

// The start offset of a "bytes <start>-<end>/<total>" value; none when it has another form.
std::optional<int64_t> contentRangeStart(std::string_view value) {
  if (!startsWith(value, "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  int64_t start = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (ec != std::errc() || end == value.data() || end == value.data() + value.size() ||
      *end != '-') {
    return std::nullopt;
  }
  return start;
}

// The share of the tighter limit that falls to one of the download's connections; 0 when
// neither limit is set.
int64_t connectionRate(const Limiter& global, const Limiter& own, int conns) {
  int64_t rate = 0;
  for (int64_t r : {global.rate(), own.rate()}) {
    if (r > 0 && (rate == 0 || r < rate)) rate = r;
  }
  return rate == 0 ? 0 : std::max<int64_t>(rate / std::max(conns, 1), 1);
}

// One request for the rest of one segment.
Error fetchOnce(TransferHost& host, const CancelToken& transfer, Download& d,
                const std::shared_ptr<Segment>& seg, const File& file) {
  int64_t size, pos, end;
  std::string etag, lastMod, url;
  bool resumable;
  {
    std::lock_guard lock(d.mu);
    size = d.Size;
    etag = d.ETag;
    lastMod = d.LastMod;
    resumable = d.Resumable;
    url = d.URL;
    if (!resumable) seg->Pos = seg->Start;  // a plain request always starts at the first byte
    pos = seg->Pos;
    end = seg->End;
  }
  if (end >= 0 && end < pos) return Error();

  HttpRequest req;
  if (Error err = newRequest(host, d, url, req)) return Error::fatal(err.message());
  const bool ranged = resumable && (end >= 0 || pos > 0);
  if (ranged) {
    req.headers.set("Range",
                    "bytes=" + std::to_string(pos) + "-" + (end >= 0 ? std::to_string(end) : ""));
    if (pos > 0) {
      // A weak validator is not allowed in If-Range.
      if (!etag.empty() && !startsWith(etag, "W/")) {
        req.headers.set("If-Range", etag);
      } else if (!lastMod.empty()) {
        req.headers.set("If-Range", lastMod);
      }
    }
  }

  const std::shared_ptr<Limiter> global = host.globalLimiter();
  std::shared_ptr<Limiter> own;
  {
    std::lock_guard lock(d.mu);
    d.ensureLim();
    own = d.lim;
  }
  req.readRate = connectionRate(*global, *own, connectionsOf(host, d));
  // Under a limit, bytes are written (and so counted as downloaded) about every 50 ms rather
  // than in large batches that would make the shown rate jump.
  const size_t batch =
      req.readRate > 0
          ? static_cast<size_t>(std::clamp<int64_t>(req.readRate / 20, 4096, int64_t(kWriteBatch)))
          : kWriteBatch;
  Error refused, writeFailed;
  bool complete = false;   // every byte of the segment is written
  bool shortened = false;  // a split lowered the end, or the server sent more than asked
  bool draining = false;   // the rest of the response is read and dropped
  int64_t drained = 0;
  // The last byte this response should carry; -1 when that is not known.
  const int64_t askedEnd = ranged ? end : size > 0 ? size - 1 : -1;
  // The segment is complete while the response goes on (`already` bytes of it were received
  // beyond the segment). A small rest is read and dropped so the connection can carry the
  // next request; a large one would only keep this connection busy, so it is given up.
  auto drainRest = [&](int64_t already) -> bool {
    shortened = true;
    int64_t segmentEnd;
    {
      std::lock_guard lock(d.mu);
      segmentEnd = seg->End;
    }
    if (askedEnd < 0 || askedEnd - segmentEnd > kDrainLimit) return false;
    draining = true;
    drained = already;
    return drained <= kDrainLimit;
  };
  // The client hands the body over in pieces of up to 16 KiB; they are gathered so that each
  // write to the part file carries up to 64 KiB.
  std::string pending;
  pending.reserve(kWriteBatch);
  // Written bytes whose way to the disk has not been started yet; this worker's writes are
  // contiguous, so they are one range.
  int64_t unflushed = 0, unflushedFrom = 0;
  // Writes the gathered bytes at the segment's position, never past its end, which another
  // worker's split may have lowered meanwhile. False when no more bytes are wanted.
  auto flush = [&]() -> bool {
    if (pending.empty()) return true;
    const int64_t n = static_cast<int64_t>(pending.size());
    int64_t at, w = n;
    {
      std::lock_guard lock(d.mu);
      at = seg->Pos;
      if (seg->End >= 0) w = std::min(w, std::max<int64_t>(seg->End - at + 1, 0));
    }
    if (w > 0) {
      if (Error e = file.writeAt(pending.data(), static_cast<size_t>(w), at)) {
        writeFailed = Error::fatal("disk write failed: " + e.message());
        return false;
      }
      if (unflushed == 0) unflushedFrom = at;
      unflushed += w;
      if (unflushed >= kWritebackEvery) {
        file.startWriteback(unflushedFrom, unflushed);
        unflushed = 0;
      }
      std::lock_guard lock(d.mu);
      seg->Pos = seg->End >= 0 ? std::min(at + w, seg->End + 1) : at + w;
      complete = seg->End >= 0 && seg->Pos > seg->End;
    }
    pending.clear();
    return w == n || drainRest(n - w);
  };

  CancelToken request = transfer.child();
  Error err = host.httpClient()->get(
      request, req,
      [&](const HttpResponse& resp) {
        switch (resp.status) {
          case 200:
            if (ranged && !(pos == 0 && size > 0 && end == size - 1)) refused = fileChangedErr();
            break;
          case 206:
            // Bytes of a partial answer are only placed where its Content-Range says they
            // belong; an answer that does not say, or names another start, is not this file.
            if (ranged) {
              auto start = contentRangeStart(resp.headers.get("Content-Range"));
              if (!start || *start != pos) refused = fileChangedErr();
            }
            break;
          case 416:
            refused = fileChangedErr();
            break;
          default:
            refused = statusErr(resp.status);
        }
        return !refused;
      },
      [&](const char* data, size_t n) {
        global->Wait(transfer, static_cast<int64_t>(n));
        own->Wait(transfer, static_cast<int64_t>(n));
        if (transfer.cancelled()) return false;
        if (draining) {
          drained += static_cast<int64_t>(n);
          return drained <= kDrainLimit;
        }
        // More than the segment: the rest is not ours to write.
        if (complete) return drainRest(static_cast<int64_t>(n));
        pending.append(data, n);
        // A complete segment lets the response end by itself, so its connection is reused.
        return pending.size() < batch || flush();
      });
  // What arrived before a failure or a pause is kept for the resume.
  if (!writeFailed && !refused) flush();
  request.cancel();
  if (writeFailed) return writeFailed;
  if (err) return err;
  if (refused) return refused;
  if (shortened) return Error();
  std::lock_guard lock(d.mu);
  if (seg->End < 0) {
    seg->End = seg->Pos - 1;  // the size is known now
  } else if (seg->End >= seg->Pos) {
    return Error::failure("unexpected EOF");
  }
  return Error();
}

// One segment with retries and back-off.
Error fetchSegment(TransferHost& host, const CancelToken& transfer, Download& d,
                   const std::shared_ptr<Segment>& seg, const File& file) {
  const int retries = host.retries();
  for (int k = 0;; ++k) {
    Error err = fetchOnce(host, transfer, d, seg, file);
    if (!err) return err;
    if (transfer.cancelled()) return transfer.err();
    if (err.isFatal() || k >= retries) return err;
    {
      std::lock_guard lock(d.mu);
      d.note =
          "retry " + std::to_string(k + 1) + "/" + std::to_string(retries) + ": " + err.message();
    }
    if (!host.backoff(transfer, std::chrono::seconds(int64_t(1) << std::min(k, 4)))) {
      return transfer.err();
    }
  }
}

// The failures of a transfer's workers.
struct Failures {
  std::mutex mu;
  Error decisive;
  Error lastSoft;
};

// Every byte of every segment is written.
bool allWrittenLocked(const Download& d) {
  return std::ranges::all_of(
      d.Segments, [](const auto& seg) { return seg->End >= 0 && seg->remaining() == 0; });
}

// Worker `index` starts after its stagger, which `stagger` cuts short once every byte is
// written; a worker that then finds nothing to fetch ends at once.
void runWorker(TransferHost& host, const CancelToken& transfer, const CancelToken& stagger,
               Download& d, const File& file, int index, Failures& failures) {
  if (index > 0) stagger.sleepFor(kWorkerStagger * index);
  for (;;) {
    if (transfer.cancelled()) return;
    std::shared_ptr<Segment> seg = pickSegment(d);
    if (!seg) return;
    d.activeConns.fetch_add(1);
    Error err = fetchSegment(host, transfer, d, seg, file);
    d.activeConns.fetch_sub(1);
    int64_t downloaded;
    bool allWritten;
    {
      std::lock_guard lock(d.mu);
      seg->active = false;
      downloaded = d.downloadedLocked();
      allWritten = allWrittenLocked(d);
    }
    if (allWritten) stagger.cancel();
    if (!err) continue;
    if (transfer.cancelled()) return;
    std::lock_guard lock(failures.mu);
    if (index > 0 && downloaded > 0 && !err.changed()) {
      failures.lastSoft = err;  // the others take over this segment
    } else if (!failures.decisive) {
      failures.decisive = err;
      transfer.cancel();
    }
    return;
  }
}

// How many workers a segmented transfer starts: no more than the connections allowed, and no
// more than pieces of work there are (the unfinished segments, or as many minimal segments as
// the bytes left would make), so a small file is not fetched by workers with nothing to do.
int usefulWorkersLocked(const Download& d, int conns) {
  int64_t unfinished = 0, left = 0;
  for (const auto& seg : d.Segments) {
    if (seg->remaining() == 0) continue;
    unfinished += 1;
    left += seg->remaining();
  }
  const int64_t pieces = std::max(unfinished, left / kMinSegment);
  return static_cast<int>(std::clamp<int64_t>(pieces, 1, std::min(conns, kMaxConnections)));
}

// Lets go of the part file on every exit of the transfer. The file closes when its last user
// lets go: a list save may be flushing it at that moment.
class OpenPartFile {
 public:
  OpenPartFile(Download& d, std::shared_ptr<File> file) : d_(d), file_(std::move(file)) {}
  ~OpenPartFile() { close(); }
  const File& file() const { return *file_; }
  void close() {
    if (!file_) return;
    {
      std::lock_guard lock(d_.mu);
      if (d_.file == file_) d_.file.reset();
    }
    file_.reset();
  }

 private:
  Download& d_;
  std::shared_ptr<File> file_;
};

// A new part file for a download without stored progress. Whatever already sits at the part
// path belongs to someone else (a finished file, another program's file), so it is never
// opened: the download takes the next free name instead. Updates d's name and `partPath`.
File createPartFile(TransferHost& host, Download& d, const std::string& dir, std::string& partPath,
                    Error& err) {
  for (int attempt = 0;; ++attempt) {
    bool existed = false;
    File file = File::createNew(partPath, kPartFileMode, err, existed);
    if (!existed || attempt == kCreateAttempts) return file;
    std::string name;
    {
      std::lock_guard lock(d.mu);
      name = d.FileName;
    }
    name = host.uniqueName(dir, name, &d);
    std::lock_guard lock(d.mu);
    d.FileName = name;
    d.Segments.clear();
    partPath = d.partPath();
  }
}

Error executeHTTP(TransferHost& host, const CancelToken& ctx, Download& d) {
  bool probed;
  int64_t before, oldSize;
  {
    std::lock_guard lock(d.mu);
    probed = d.Probed;
    before = d.downloadedLocked();
    oldSize = d.Size;
  }
  if (!probed) {
    ProbeInfo info;
    if (Error err = probe(host, ctx, d, info)) return err;
    if (before > 0 && oldSize > 0 && info.Size != oldSize) {
      std::string part;
      {
        std::lock_guard lock(d.mu);
        d.Segments.clear();
        part = d.partPath();
      }
      removeFile(part);  // the stored progress belongs to another file
    }
    applyProbe(host, d, info);
    if (info.Kind == "hls") return runHLS(host, ctx, d);
  }

  const int conns = connectionsOf(host, d);
  std::string dir, partPath;
  int64_t size;
  bool resumable, hasProgress;
  {
    std::lock_guard lock(d.mu);
    dir = d.Dir;
    partPath = d.partPath();
    size = d.Size;
    resumable = d.Resumable;
    hasProgress = !d.Segments.empty();
  }
  std::error_code ec;
  std::filesystem::create_directories(fsPath(dir), ec);
  if (ec) return Error::failure("mkdir " + dir + ": " + ec.message());
  Error err;
  auto file = std::make_shared<File>(hasProgress && pathTaken(partPath)
                                         ? File::openReadWrite(partPath, kPartFileMode, err)
                                         : createPartFile(host, d, dir, partPath, err));
  if (err) return err;
  int64_t length = 0;
  if (Error e = file->size(length)) return e;

  int workers;
  {
    std::lock_guard lock(d.mu);
    const bool segmented = resumable && size > 0;
    if (segmented) {
      if (needsNewPlan(d.Segments, size, length)) d.Segments = planSegments(size, conns);
      workers = usefulWorkersLocked(d, conns);
    } else {
      d.Segments = {std::make_shared<Segment>(Segment{0, size > 0 ? size - 1 : -1, 0, false})};
      workers = 1;
    }
    for (auto& seg : d.Segments) seg->active = false;
    d.file = file;
  }
  OpenPartFile open(d, file);
  if (resumable && size > 0) {
    if (length != size) {
      if (Error e = file->truncate(size)) return e;
    }
  } else if (length != 0) {
    if (Error e = file->truncate(0)) return e;
  }

  CancelToken transfer = ctx.child();
  const CancelToken stagger = transfer.child();
  Failures failures;
  {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers));
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back(runWorker, std::ref(host), std::cref(transfer), std::cref(stagger),
                           std::ref(d), std::cref(open.file()), i, std::ref(failures));
    }
    for (auto& t : threads) t.join();
  }
  transfer.cancel();
  if (ctx.cancelled()) return ctx.err();
  if (failures.decisive) return failures.decisive;

  bool complete = true;
  int64_t fetched = 0;
  {
    std::lock_guard lock(d.mu);
    for (const auto& seg : d.Segments) {
      complete = complete && seg->End >= 0 && seg->remaining() == 0;
      fetched += seg->Pos - seg->Start;
    }
    if (complete && d.Size < 1) d.Size = fetched;
    size = d.Size;
  }
  if (!complete)
    return failures.lastSoft ? failures.lastSoft : Error::failure("download incomplete");
  // The file is reported complete only once it is on stable storage; a flush that fails keeps
  // the part file and its segments for a resume.
  Error flushed = file->truncate(size);
  if (!flushed) flushed = file->sync();
  if (flushed) return Error::fatal("disk write failed: " + flushed.message());
  open.close();
  return finish(host, d, partPath);
}

}  // namespace

Error fileChangedErr() {
  return Error::fatal("the file changed on the server", /*changed=*/true);
}

Error execute(TransferHost& host, const CancelToken& ctx, Download& d) {
  bool stream;
  {
    std::lock_guard lock(d.mu);
    stream = d.Kind == "hls";
  }
  if (stream) return runHLS(host, ctx, d);
  Error err = executeHTTP(host, ctx, d);
  if (!err.changed() || ctx.cancelled()) return err;
  std::string part;
  {
    std::lock_guard lock(d.mu);
    d.Segments.clear();
    d.Probed = false;
    d.Size = 0;
    d.ETag.clear();
    d.LastMod.clear();
    part = d.partPath();
  }
  removeFile(part);
  return executeHTTP(host, ctx, d);
}

}  // namespace quenvar
