// The status of a download and every way it changes: workers, pause, resume, removal,
// restart and the pause of everything at shutdown.

#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/path.hpp"
#include "base/redact.hpp"
#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "platform/desktop.hpp"

namespace quenvar {

namespace {

using namespace std::chrono_literals;

// The files of an entry as they were when it stopped.
struct EntryFiles {
  std::string part;
  std::string final;  // empty when the finished file is to stay
  std::string work;   // a stream's work folder; empty when the entry has no ID
};

// The unfinished data (part file, work folder) and, with `finished`, the final file.
EntryFiles filesLocked(const Download& d, bool unfinished, bool finished) {
  EntryFiles f;
  if (unfinished) {
    f.part = d.partPath();
    if (!d.ID.empty()) f.work = joinPath(d.Dir, d.ID + ".hls");
  }
  // With an empty name the final path is the folder itself; never delete that.
  if (finished && !d.FileName.empty()) f.final = d.finalPath();
  return f;
}

// Deletes what exists of `f`; missing files and files in use are left as they are.
void deleteFiles(const EntryFiles& f) {
  std::error_code ec;
  if (!f.part.empty()) std::filesystem::remove(fsPath(f.part), ec);
  if (!f.work.empty()) std::filesystem::remove_all(fsPath(f.work), ec);
  if (!f.final.empty()) std::filesystem::remove(fsPath(f.final), ec);
}

}  // namespace

Engine::~Engine() {
  ctx.cancel();
  std::unique_lock lock(workersMu);
  workersIdle.wait(lock, [this] { return workers == 0; });
}

void Engine::startDownload(const std::shared_ptr<Download>& d) {
  CancelToken token = ctx.child();
  auto done = std::make_shared<Done>();
  {
    std::lock_guard lock(d->mu);
    d->cancel = [token] { token.cancel(); };
    d->done = done;
    d->Status = "downloading";
    d->Error.clear();
    d->Force = false;
    d->Interrupted = false;
    d->note.clear();
    d->speed = 0;
    d->lastTick = std::chrono::steady_clock::now();
    d->lastBytes = d->downloadedLocked();
  }
  markDirty();

  {
    std::lock_guard lock(workersMu);
    ++workers;
  }
  try {
    std::thread([this, d, token, done, exec = executor] {
      lowerThreadPriority();  // its connections inherit it
      work(d, token, done, exec);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread could be made: the entry fails at once. The caller holds `mu`, so no event.
    {
      std::lock_guard lock(d->mu);
      d->Status = "error";
      d->Error = e.what();
    }
    done->close();
    workerEnded();
  }
}

void Engine::work(const std::shared_ptr<Download>& d, const CancelToken& token,
                  const std::shared_ptr<Done>& done,
                  const std::function<Error(const CancelToken&, Download&)>& exec) {
  Error err;
  try {
    err = exec(token, *d);
  } catch (const std::exception& e) {
    // Nothing may escape the task; an unexpected throw is a failed transfer like any other.
    err = Error::failure(e.what());
  }
  std::string status, name, message, id;
  {
    // The engine lock is taken too (before the record's), so that a completion and the work
    // it records for the after-actions become visible to the scheduler's tick together: a
    // tick between the two would let the queue stop itself without its action.
    std::lock_guard engineLock(mu);
    std::lock_guard lock(d->mu);
    if (!err) {
      d->Status = "completed";
    } else if (!token.cancelled()) {
      d->Status = "error";
      // The text may quote a server; its control characters are shown, not acted on.
      d->Error = visibleControls(err.message());
    } else if (d->Status == "downloading") {
      d->Status = "paused";
    }
    // Otherwise the canceller's "paused" or "queued" stands.
    status = d->Status;
    name = d->FileName;
    message = d->Error;
    id = d->ID;
    d->speed = 0;
    d->activeConns.store(0);
    if (status == "completed") {
      workDone = true;
      qWork[d->QueueID] = true;
    }
  }
  // Closed only now, so that whoever waited for it reads the final status.
  done->close();
  markDirty();

  if (status == "error") {
    // The text may quote the link; its query or login never reaches the log.
    logLine("download failed: " + name + ": " + redactURLs(message));
    emit("error", name + ": " + message, id);
  }
  if (status == "completed") emit("done", name, id);
  workerEnded();
}

void Engine::workerEnded() {
  // Notified under the lock: once the count reads 0 the destructor may free the engine, and
  // this task touches nothing of it after unlocking.
  std::lock_guard lock(workersMu);
  if (--workers == 0) workersIdle.notify_all();
}

void Engine::pause(Download& d) {
  {
    std::lock_guard lock(d.mu);
    if (d.Status == "downloading" || d.Status == "queued") {
      d.Status = "paused";
      d.Force = false;
    }
    // Cancelled under the lock, so that a failure the worker meets from now on reads as a
    // cancellation and not as an error.
    if (d.cancel) d.cancel();
  }
  markDirty();
}

void Engine::resume(Download& d) {
  {
    // Both locks at once, so that no tick finds the entry queued in a queue not yet started.
    std::lock_guard lock(mu);
    std::lock_guard dlock(d.mu);
    if (d.Status == "paused" || d.Status == "error") {
      d.Status = "queued";
      d.Error.clear();
      d.Force = false;
      d.Interrupted = false;
    }
    if (d.Status == "queued") running[d.QueueID] = true;
  }
  markDirty();
}

void Engine::remove(const std::shared_ptr<Download>& d, bool files) {
  pause(*d);
  waitStopped(*d, kStopWait);
  {
    std::lock_guard lock(mu);
    std::erase(dls, d);
  }
  EntryFiles f;
  {
    std::lock_guard lock(d->mu);
    // An unfinished entry keeps whatever sits at the final name: its own data is only ever
    // under the part name.
    const bool completed = d->Status == "completed";
    f = filesLocked(*d, !completed, completed && files);
  }
  deleteFiles(f);
  markListChanged();
}

void Engine::restart(Download& d) {
  pause(d);
  waitStopped(d, kStopWait);
  // The entry is "paused", "completed" or "error" here, so no tick starts it while its files
  // are deleted without the lock.
  EntryFiles f;
  {
    std::lock_guard lock(d.mu);
    f = filesLocked(d, true, d.Status == "completed");
  }
  deleteFiles(f);
  {
    std::lock_guard lock(mu);
    std::lock_guard dlock(d.mu);
    d.Segments.clear();
    d.Probed = false;
    d.Size = 0;
    d.HLSDone = 0;
    d.HLSBytes = 0;
    d.Completed = 0;
    d.Status = "queued";
    d.Error.clear();
    d.Force = false;
    running[d.QueueID] = true;
  }
  markDirty();
}

void Engine::waitStopped(Download& d, std::chrono::milliseconds limit) {
  std::shared_ptr<Done> done;
  {
    std::lock_guard lock(d.mu);
    done = d.done;
  }
  if (done) done->waitFor(limit);
}

void Engine::Shutdown() {
  std::vector<std::shared_ptr<Download>> copy;
  {
    // A start pass after this would begin a transfer that the pauses below never see.
    std::lock_guard lock(mu);
    stopping = true;
    copy = dls;
  }
  for (const auto& d : copy) {
    std::lock_guard lock(d->mu);
    if (d->Status == "downloading") {
      d->Status = "paused";
      d->Interrupted = true;
    }
    if (d->cancel) d->cancel();
  }
  for (const auto& d : copy) waitStopped(*d, std::chrono::seconds(3));
  save();
  ctx.cancel();
}

}  // namespace quenvar
