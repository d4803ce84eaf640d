/*
 * Makes a display copy of a download and encodes it as JSON. The copy is taken under the record's
 * lock and holds derived values too: percentage, remaining time, an estimated size for streams and
 * a 64-cell map of the stored ranges. Encoding then works on the copy alone and needs no lock.
 */
#include "engine/view.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/wide.hpp"
#include "model/download.hpp"

namespace quenvar {

namespace {

// Int is wide enough for every offset times 100.
template <class Int>
std::vector<int> fillMapAs(const std::vector<std::shared_ptr<Segment>>& segs, int64_t size) {
  // The cell length is rounded up so that 64 cells cover the size. For 1000 bytes it is 16: cells
  // 0 to 61 are full length, cell 62 has 8 bytes and cell 63 none, so it stays 0. The size must be
  // above zero, or the divisions by `cell` fail.
  constexpr int kCells = 64;
  const int64_t cell = size / kCells + (size % kCells != 0 ? 1 : 0);
  Int counter[kCells] = {};
  for (const auto& seg : segs) {
    const int64_t start = std::max<int64_t>(seg->Start, 0);
    const int64_t end = seg->storedEnd();
    if (end <= start) continue;
    // The end is exclusive, hence end - 1. A range of 0 to 24 with cells of 16 gives cell 0 all 16
    // bytes and cell 1 eight, shown as 100 and 50. The bound on k drops data beyond the last cell.
    for (int64_t k = start / cell; k <= (end - 1) / cell && k < kCells; ++k) {
      const Int lo = std::max<Int>(start, Int(k) * cell);
      const Int hi = std::min<Int>(end, Int(k + 1) * cell);
      if (hi > lo) counter[k] += hi - lo;
    }
  }
  std::vector<int> map(kCells, 0);
  for (int i = 0; i < kCells; ++i) {
    const Int cellLength = std::min<Int>(cell, Int(size) - Int(i) * cell);
    if (cellLength > 0)
      map[i] = static_cast<int>(std::min<Int>(100, counter[i] * 100 / cellLength));
  }
  return map;
}

std::vector<int> fillMap(const std::vector<std::shared_ptr<Segment>>& segs, int64_t size) {
  // Ordinary sizes take 64-bit arithmetic (overlapping ranges add up, so leave room for many);
  // hand-edited huge values need 128 bits.
  constexpr int64_t kSmall = int64_t(1) << 40;
  // Within these limits a cell is at most 2^34 bytes, so 2^20 ranges add up to at most 2^54, and
  // times 100 that still fits in 64 bits.
  bool small = size < kSmall && segs.size() < (size_t(1) << 20);
  for (const auto& seg : segs) small = small && seg->storedEnd() < kSmall;
  return small ? fillMapAs<int64_t>(segs, size) : fillMapAs<Wide>(segs, size);
}

}  // namespace

View viewOf(const Download& d) {
  std::lock_guard lock(d.mu);
  View v;
  v.ID = d.ID;
  v.URL = d.URL;
  v.Name = d.FileName;
  v.Dir = d.Dir;
  v.Category = d.Category;
  v.Status = d.Status;
  v.Size = d.Size;
  v.Downloaded = d.downloadedLocked();
  v.Conns = d.Conns;
  v.Turbo = d.Turbo;
  v.Resumable = d.Resumable;
  v.Added = d.Added;
  v.Completed = d.Completed;
  v.Kind = d.Kind;
  v.Queue = d.QueueID;
  v.LimitKB = d.LimitKB;
  v.Referer = d.Referer;
  v.Checksum = d.Checksum;
  // Only the presence of a cookie is passed on, not its text.
  v.HasCookie = !d.Cookie.empty();
  v.User = d.User;
  v.SegmentsCnt = static_cast<int>(d.Segments.size());
  v.Interrupted = d.Interrupted && d.Status == "paused";
  // In other statuses these keep the view's initial values, so a leftover note or connection count
  // is not shown.
  if (d.Status == "downloading") {
    // Truncated toward zero; a value outside int64 (or NaN) must not reach the cast.
    v.Speed = d.speed >= 9.0e18 ? INT64_MAX : d.speed > 0 ? static_cast<int64_t>(d.speed) : 0;
    v.Active = d.activeConns.load();
    v.Note = d.note;
  }
  if (d.Status == "error") v.Error = d.Error;

  const bool stream = d.Kind == "hls";
  // A finished entry reads 100 whatever its counters say, and a finished stream keeps its recorded
  // size instead of an estimate.
  if (!stream || d.Status == "completed") {
    if (d.Status == "completed") {
      v.Percent = 100;
    } else if (d.Size > 0) {
      v.Percent = double(v.Downloaded) * 100 / double(d.Size);
    }
  } else if (d.HLSTotal > 0) {
    v.Percent = double(d.HLSDone) * 100 / double(d.HLSTotal);
    // Scales the bytes so far by the parts done: 3000 bytes after 10 of 40 parts give 12000. It
    // has to come before the ETA, which uses this size; at 100 bytes per second that leaves 90
    // seconds.
    if (d.HLSDone > 0) v.Size = clampToInt64(Wide(v.Downloaded) * d.HLSTotal / d.HLSDone);
  }
  v.Percent = std::min(v.Percent, 100.0);
  // Hand-edited progress can be negative, so the bytes left may exceed 64 bits.
  if (v.Speed > 0 && v.Size > 0) v.ETA = clampToInt64((Wide(v.Size) - v.Downloaded) / v.Speed);
  // The check for a positive size also guards the map's division.
  if (!stream && d.Size > 0 && !d.Segments.empty() && d.Status != "completed") {
    v.Map = fillMap(d.Segments, d.Size);
  }
  return v;
}

void appendJSON(std::string& out, const View& v) {
  // Written by hand: the list poll encodes every entry twice a second, and a document tree
  // costs several times the text.
  auto key = [&out](std::string_view k) {
    // Only the first member directly follows the opening brace, so the last character tells
    // whether a comma is due. The brace must therefore be in `out` before the first call.
    out += out.back() == '{' ? "\"" : ",\"";
    out += k;
    out += "\":";
  };
  auto str = [&](std::string_view k, std::string_view value) {
    key(k);
    appendJSONString(out, value);
  };
  auto num = [&](std::string_view k, int64_t value) {
    key(k);
    out += std::to_string(value);
  };
  auto flag = [&](std::string_view k, bool value) {
    key(k);
    out += value ? "true" : "false";
  };
  out += '{';
  str("id", v.ID);
  str("url", v.URL);
  str("name", v.Name);
  str("dir", v.Dir);
  str("cat", v.Category);
  str("status", v.Status);
  str("error", v.Error);
  str("note", v.Note);
  num("size", v.Size);
  num("dl", v.Downloaded);
  num("speed", v.Speed);
  num("eta", v.ETA);
  key("pct");
  char buf[32];
  // JSON has no infinity or NaN. to_chars writes the shortest exact form with a point in any
  // locale, and that fits the 32 bytes.
  const double pct = std::isfinite(v.Percent) ? v.Percent : 0;
  auto end = std::to_chars(buf, buf + sizeof buf, pct).ptr;
  out.append(buf, end);
  num("conns", v.Conns);
  flag("turbo", v.Turbo);
  num("active", v.Active);
  flag("resumable", v.Resumable);
  num("added", v.Added);
  num("completed", v.Completed);
  str("kind", v.Kind);
  str("queue", v.Queue);
  num("limitKB", v.LimitKB);
  str("referer", v.Referer);
  if (v.Map) {
    key("map");
    out += '[';
    for (size_t i = 0; i < v.Map->size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string((*v.Map)[i]);
    }
    out += ']';
  }
  str("checksum", v.Checksum);
  flag("hasCookie", v.HasCookie);
  num("segs", v.SegmentsCnt);
  if (!v.User.empty()) str("user", v.User);
  out += '}';
}

}  // namespace quenvar
