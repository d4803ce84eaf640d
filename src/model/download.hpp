#pragma once
// Download is one entry of the list with its byte ranges (Segment), the record that the engine,
// the transfer and the stream download share; Event is one numbered notice for the page. The
// persisted fields are guarded by the record's `mu`; the Locked suffix marks calls whose caller
// holds it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/done.hpp"
#include "model/limiter.hpp"
#include "platform/file.hpp"

namespace quenvar {

struct Segment {
  static constexpr int64_t kUnbounded = int64_t(1) << 60;

  int64_t Start = 0;
  int64_t End = -1;  // inclusive; -1 while the total length is unknown
  int64_t Pos = 0;   // next offset to write
  bool active = false;
  // The position the list file last recorded for this segment after its bytes were flushed;
  // -1 while none was. A list save whose flush fails records this instead of Pos.
  int64_t Saved = -1;

  // The end (exclusive) of what is stored: Pos, but never past End + 1.
  int64_t storedEnd() const { return End >= 0 && Pos > 1 && End < Pos - 1 ? End + 1 : Pos; }

  int64_t remaining() const {
    if (End < 0) return kUnbounded;
    return End - Pos + 1 > 0 ? End - Pos + 1 : 0;
  }
};

struct Event {
  int64_t ID = 0;
  std::string Type;
  std::string Msg;
  std::string Ref;
};

struct Download {
  // Persisted, in file order.
  std::string ID;
  std::string URL;
  std::string Referer;
  std::string Cookie;
  std::string UserAgent;
  std::string User;
  std::string Pass;
  std::string FileName;
  std::string Dir;
  std::string Category;
  int64_t Size = 0;
  bool Resumable = false;
  bool Probed = false;
  bool AutoName = false;
  bool AutoCat = false;
  std::string ETag;
  std::string LastMod;
  std::string Status;
  std::string Error;
  std::vector<std::shared_ptr<Segment>> Segments;
  std::string QueueID;
  bool Force = false;
  int64_t Added = 0;
  int64_t Completed = 0;
  int Conns = 0;
  bool Turbo = false;
  int LimitKB = 0;
  std::string Kind;
  std::string Checksum;
  int HLSTotal = 0;
  int HLSDone = 0;
  int64_t HLSBytes = 0;
  // Stopped by the end of the process (a stop or a crash) rather than by the user; cleared when
  // it starts again or the notice of it is dismissed.
  bool Interrupted = false;

  // Run time only.
  mutable std::mutex mu;
  std::function<void()> cancel;  // cancels the running worker's token
  std::shared_ptr<Done> done;    // closed when the worker ends
  std::shared_ptr<File> file;    // the part file while a transfer writes it
  double speed = 0;
  int64_t lastBytes = 0;
  std::chrono::steady_clock::time_point lastTick{};
  std::atomic<int> activeConns{0};
  std::string note;
  std::shared_ptr<Limiter> lim;

  std::string partPath() const;
  std::string finalPath() const;
  // Bytes already stored.
  int64_t downloadedLocked() const;
  void ensureLim();
  // A worker was started and has not ended.
  bool isRunning() const;
};

}  // namespace quenvar
