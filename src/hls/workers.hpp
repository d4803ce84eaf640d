#pragma once
// The segment fetch of an HLS download: up to 16 workers take the media segments in playlist
// order and store each one, decrypted, as its own file in the download's work folder. A file
// appears under its final name only when complete (written as ".tmp", then renamed), so a
// later run counts the files present and fetches only the missing segments.

#include <cstdint>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "hls/playlist.hpp"

namespace quenvar {

struct Download;
class TransferHost;

inline constexpr int kMaxSegmentWorkers = 16;
inline constexpr int kSegmentAttempts = 5;

// A media segment and the file that holds it once fetched.
struct SegmentJob {
  MediaSegment seg;
  std::string path;
};

// The file of segment `idx` in `folder`: `prefix` followed by the index in six digits and
// ".seg" (000000.seg, 000001.seg, ...).
std::string segmentPath(const std::string& folder, const std::string& prefix, int idx);

// The number of jobs whose file is present, and the sum of those files' lengths.
void countPresent(const std::vector<SegmentJob>& jobs, int& count, int64_t& bytes);

// Fetches every job whose file is missing with min(workers, 16) workers under a transfer token
// that is a child of `ctx`. A segment is tried up to 5 times, with a wait of k seconds after
// the k-th failed attempt (through host.backoff, so a pause ends the wait at once); a fatal
// failure ends its attempts at once. The first failure stops every worker and is returned;
// files already complete stay. Each stored segment adds one to d's HLSDone and its length to
// HLSBytes; d's activeConns counts the live workers. Returns ctx's error when it was
// cancelled. Takes d's lock only for those fields.
Error fetchSegments(TransferHost& host, const CancelToken& ctx, Download& d,
                    const std::vector<SegmentJob>& jobs, int workers);

}  // namespace quenvar
