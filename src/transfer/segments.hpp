#pragma once
// How a download's byte range is divided among connections: the initial plan and the work
// stealing that keeps every connection busy to the end.

#include <cstdint>
#include <memory>
#include <vector>

namespace quenvar {

struct Download;
struct Segment;

inline constexpr int kMaxConnections = 32;
inline constexpr int64_t kMinSegment = 512 * 1024;
inline constexpr int64_t kMinSplit = 1024 * 1024;

// min(conns, 32, size / 512 KiB) segments (at least one) of equal length; the last one ends at
// the last byte.
std::vector<std::shared_ptr<Segment>> planSegments(int64_t size, int conns);

// Whether saved segments must be replaced: there are none, or bytes were fetched but the part
// file no longer has the file's size.
bool needsNewPlan(const std::vector<std::shared_ptr<Segment>>& segs, int64_t size,
                  int64_t partLength);

// Chooses work for a worker, under d's lock: the first idle unfinished segment, else half of
// the largest active range of at least 1 MiB; null when there is none.
std::shared_ptr<Segment> pickSegment(Download& d);

}  // namespace quenvar
