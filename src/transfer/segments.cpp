/*
 * Cuts a file into inclusive byte ranges and hands them to workers. Each range carries its own
 * position, from which fetched bytes are counted and splits are placed. Claims and splits happen
 * under the download's mutex, so two concurrent calls cannot claim the same range.
 */
#include "transfer/segments.hpp"

#include <algorithm>
#include <mutex>

#include "model/download.hpp"

namespace quenvar {

std::vector<std::shared_ptr<Segment>> planSegments(int64_t size, int conns) {
  int64_t n = std::min<int64_t>({conns, kMaxConnections, size / kMinSegment});
  // A size under 512 KiB gives 0 above, which would divide by zero below.
  n = std::max<int64_t>(n, 1);
  const int64_t q = size / n;
  std::vector<std::shared_ptr<Segment>> segs;
  segs.reserve(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    const int64_t start = q * j;
    // The last range takes the remainder: 1048577 bytes over 2 connections give 0-524287 and
    // 524288-1048576.
    const int64_t end = j == n - 1 ? size - 1 : q * (j + 1) - 1;
    segs.push_back(std::make_shared<Segment>(Segment{start, end, start, false}));
  }
  return segs;
}

bool needsNewPlan(const std::vector<std::shared_ptr<Segment>>& segs, int64_t size,
                  int64_t partLength) {
  if (segs.empty()) return true;
  int64_t fetched = 0;
  for (const auto& s : segs) fetched += s->Pos - s->Start;
  return fetched > 0 && partLength != size;
}

std::shared_ptr<Segment> pickSegment(Download& d) {
  std::lock_guard lock(d.mu);
  for (const auto& seg : d.Segments) {
    if (!seg->active && seg->remaining() > 0) {
      seg->active = true;
      return seg;
    }
  }
  if (!d.Resumable || d.Size <= 0) return nullptr;
  std::shared_ptr<Segment> largest;
  for (const auto& seg : d.Segments) {
    if (seg->active && seg->End >= 0 && (!largest || seg->remaining() > largest->remaining())) {
      largest = seg;
    }
  }
  if (!largest || largest->remaining() < kMinSplit) return nullptr;
  // With Pos 0 and 2097152 bytes remaining, m is 1048576; the new range starts active, so no other
  // worker takes it.
  const int64_t m = largest->Pos + largest->remaining() / 2;
  auto split = std::make_shared<Segment>(Segment{m, largest->End, m, true});
  largest->End = m - 1;
  d.Segments.push_back(split);
  return split;
}

}  // namespace quenvar
