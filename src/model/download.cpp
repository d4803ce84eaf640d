/*
 * Derives a download's file paths, stored byte count and worker state from the record's fields.
 */
#include "model/download.hpp"

#include <algorithm>
#include <limits>

#include "base/path.hpp"
#include "base/wide.hpp"

namespace quenvar {

std::string Download::partPath() const {
  return joinPath(Dir, FileName + ".part");
}

std::string Download::finalPath() const {
  return joinPath(Dir, FileName);
}

// Offsets are absolute: a segment with Start 100, End 199 and Pos 150 adds 50. The wide sum is
// clamped only at the end.
int64_t Download::downloadedLocked() const {
  if (Kind == "hls" && Status != "completed") return HLSBytes;
  if (Status == "completed") return Size;
  Wide sum = 0;
  for (const auto& seg : Segments) sum += Wide(seg->storedEnd()) - seg->Start;
  return clampToInt64(sum);
}

void Download::ensureLim() {
  if (!lim) lim = std::make_shared<Limiter>();
}

bool Download::isRunning() const {
  return done && !done->closed();
}

}  // namespace quenvar
