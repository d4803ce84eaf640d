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
// An AES key is 16 to 32 bytes; a longer body is no key.
inline constexpr int64_t kMaxKeyBytes = 4 * 1024;
inline constexpr int64_t kMaxInitBytes = 16 << 20;

// The segments of one media playlist and the files in the work folder `folder` that hold them
// and its initialisation sections: `prefix` followed by the index in six digits and ".seg"
// (000000.seg, 000001.seg, ...), or ".init" for an initialisation section. The playlist must
// outlive every use.
struct SegmentFiles {
  const MediaPlaylist* list = nullptr;
  std::string folder;
  std::string prefix;

  std::string segmentPath(size_t i) const;
  std::string initPath(size_t k) const;
};

// True when `folder` holds a segment file.
bool holdsSegments(const std::string& folder);

// The number of segments whose file is present, and the sum of those files' lengths. Every
// part's folder is the first part's.
void countPresent(const std::vector<SegmentFiles>& parts, int& count, int64_t& bytes);

// Fetches every initialisation section of `part` under `ctx` into its file, replacing what is
// there; once, without retries. One larger than 16 MiB fails with "initialisation section is
// larger than 16 MiB".
Error storeInitSections(TransferHost& host, const CancelToken& ctx, Download& d,
                        const SegmentFiles& part);

// Fetches every segment of `parts` whose file is missing with min(workers, 16) workers under a
// transfer token that is a child of `ctx`. A segment is tried up to 5 times, with a wait of k
// seconds after the k-th failed attempt (through host.backoff, so a pause ends the wait at
// once); a fatal failure ends its attempts at once. A key is fetched once for the segments
// that share it (a few recent keys are kept); one larger than 4 KiB fails with "encryption key
// is larger than 4 KiB". The first failure stops every worker and is returned; files already
// complete stay. Each stored segment adds one to d's HLSDone and its length to HLSBytes; d's
// activeConns counts the live workers. Returns ctx's error when it was cancelled. Takes d's
// lock only for those fields.
Error fetchSegments(TransferHost& host, const CancelToken& ctx, Download& d,
                    const std::vector<SegmentFiles>& parts, int workers);

}  // namespace quenvar
