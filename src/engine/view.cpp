#include "engine/view.hpp"

#include <algorithm>
#include <cstdint>

#include "base/wide.hpp"
#include "engine/download.hpp"

namespace quenvar {

namespace {

std::vector<int> fillMap(const std::vector<std::shared_ptr<Segment>>& segs, int64_t size) {
  constexpr int kCells = 64;
  const int64_t cell = size / kCells + (size % kCells != 0 ? 1 : 0);
  Wide counter[kCells] = {};
  for (const auto& seg : segs) {
    const int64_t start = std::max<int64_t>(seg->Start, 0);
    const int64_t end = seg->storedEnd();
    if (end <= start) continue;
    for (int64_t k = start / cell; k <= (end - 1) / cell && k < kCells; ++k) {
      const Wide lo = std::max<Wide>(start, Wide(k) * cell);
      const Wide hi = std::min<Wide>(end, Wide(k + 1) * cell);
      if (hi > lo) counter[k] += hi - lo;
    }
  }
  std::vector<int> map(kCells, 0);
  for (int i = 0; i < kCells; ++i) {
    const Wide cellLength = std::min<Wide>(cell, Wide(size) - Wide(i) * cell);
    if (cellLength > 0)
      map[i] = static_cast<int>(std::min<Wide>(100, counter[i] * 100 / cellLength));
  }
  return map;
}

}  // namespace

View Download::view() const {
  std::lock_guard lock(mu);
  View v;
  v.ID = ID;
  v.URL = URL;
  v.Name = FileName;
  v.Dir = Dir;
  v.Category = Category;
  v.Status = Status;
  v.Size = Size;
  v.Downloaded = downloadedLocked();
  v.Conns = Conns;
  v.Turbo = Turbo;
  v.Resumable = Resumable;
  v.Added = Added;
  v.Completed = Completed;
  v.Kind = Kind;
  v.Queue = QueueID;
  v.LimitKB = LimitKB;
  v.Referer = Referer;
  v.Checksum = Checksum;
  v.HasCookie = !Cookie.empty();
  v.SegmentsCnt = static_cast<int>(Segments.size());
  if (Status == "downloading") {
    // Truncated toward zero; a value outside int64 (or NaN) must not reach the cast.
    v.Speed = speed >= 9.0e18 ? INT64_MAX : speed > 0 ? static_cast<int64_t>(speed) : 0;
    v.Active = activeConns.load();
    v.Note = note;
  }
  if (Status == "error") v.Error = Error;

  const bool stream = Kind == "hls";
  if (!stream || Status == "completed") {
    if (Status == "completed") {
      v.Percent = 100;
    } else if (Size > 0) {
      v.Percent = double(v.Downloaded) * 100 / double(Size);
    }
  } else if (HLSTotal > 0) {
    v.Percent = double(HLSDone) * 100 / double(HLSTotal);
    if (HLSDone > 0) v.Size = clampToInt64(Wide(v.Downloaded) * HLSTotal / HLSDone);
  }
  v.Percent = std::min(v.Percent, 100.0);
  // Hand-edited progress can be negative, so the bytes left may exceed 64 bits.
  if (v.Speed > 0 && v.Size > 0) v.ETA = clampToInt64((Wide(v.Size) - v.Downloaded) / v.Speed);
  if (!stream && Size > 0 && !Segments.empty() && Status != "completed") {
    v.Map = fillMap(Segments, Size);
  }
  return v;
}

OrderedJson toJSON(const View& v) {
  OrderedJson j;
  j["id"] = v.ID;
  j["url"] = v.URL;
  j["name"] = v.Name;
  j["dir"] = v.Dir;
  j["cat"] = v.Category;
  j["status"] = v.Status;
  j["error"] = v.Error;
  j["note"] = v.Note;
  j["size"] = v.Size;
  j["dl"] = v.Downloaded;
  j["speed"] = v.Speed;
  j["eta"] = v.ETA;
  j["pct"] = v.Percent;
  j["conns"] = v.Conns;
  j["turbo"] = v.Turbo;
  j["active"] = v.Active;
  j["resumable"] = v.Resumable;
  j["added"] = v.Added;
  j["completed"] = v.Completed;
  j["kind"] = v.Kind;
  j["queue"] = v.Queue;
  j["limitKB"] = v.LimitKB;
  j["referer"] = v.Referer;
  if (v.Map) j["map"] = *v.Map;
  j["checksum"] = v.Checksum;
  j["hasCookie"] = v.HasCookie;
  j["segs"] = v.SegmentsCnt;
  return j;
}

}  // namespace quenvar
