#pragma once
// The last steps of an HLS download: the segment files joined in playlist order behind their
// initialisation sections, and the calls of an outside ffmpeg that remux a transport stream to
// MP4 or put a separate audio track beside the video.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "hls/workers.hpp"

namespace quenvar {

// Writes the segment files of `part` in playlist order to `output` (created, or emptied when
// it exists), each initialisation section before the first segment that follows it. On a
// failure the output is closed and removed and the failure returned ("disk write failed: ..."
// for a write); the files in the work folder are never touched.
Error joinSegments(const std::string& output, const SegmentFiles& part);

// Flushes the file at `path` to stable storage; a full disk may show only here.
Error flushToDisk(const std::string& path);

// ffmpeg's arguments: the transport stream `input` remuxed into the MP4 file `output`.
std::vector<std::string> remuxArgs(const std::string& ffmpeg, const std::string& input,
                                   const std::string& output);
// ffmpeg's arguments: every stream of `video` and of `audio` copied into the MP4 `output`.
std::vector<std::string> mergeArgs(const std::string& ffmpeg, const std::string& video,
                                   const std::string& audio, const std::string& output);

// Runs ffmpeg hidden and waits for it. None when it exited with status 0; otherwise an error
// with its first line of diagnostics.
Error runFFmpeg(const std::vector<std::string>& args);

}  // namespace quenvar
