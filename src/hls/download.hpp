#pragma once
// The HLS download: a stream playlist turned into one video file. It picks the best variant of
// a master playlist, refuses live and DRM-protected streams, fetches the media segments (and a
// separate audio rendition's) with up to 16 workers into the work folder "<ID>.hls" in the
// download's folder, decrypting AES-128 segments, joins them behind the initialisation
// sections, remuxes a transport stream to MP4 with ffmpeg when it is installed, and hands the
// result to `finish`. Finished segments stay for a resume until the join succeeded.

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace quenvar {

struct Download;
class TransferHost;

// The whole HLS transfer of d under the download's token `ctx`. Returns none when the file is
// in place (after `finish`), ctx's error when it was cancelled, else the failure. Writes
// HLSTotal, HLSDone, HLSBytes, FileName and Size under d's lock and never its status. The join
// and the remux are not bound to `ctx`: a pause or removal during one takes effect when it is
// over, and the run then removes the joined output and ffmpeg's file, keeps the segments for
// the next run and returns ctx's error. A work folder left without segments is removed.
Error runHLS(TransferHost& host, const CancelToken& ctx, Download& d);

}  // namespace quenvar
