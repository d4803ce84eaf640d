#include "hls/join.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "platform/desktop.hpp"
#include "platform/file.hpp"

namespace quenvar {

namespace {

constexpr unsigned kOutputMode = 0666;
constexpr size_t kCopyBuffer = 1 << 20;

// Appends the file at `path` to `out` at `at`, one buffer at a time.
Error appendFile(const File& out, const std::string& path, int64_t& at, std::vector<char>& buf) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(openStream(path, "rb", 0), &std::fclose);
  if (!in) return Error::failure("cannot read segment " + path);
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0) {
      if (Error err = out.writeAt(buf.data(), n, at)) {
        return Error::failure("disk write failed: " + err.message());
      }
      at += static_cast<int64_t>(n);
    }
    if (n < buf.size()) {
      if (std::ferror(in.get())) return Error::failure("cannot read segment " + path);
      return Error();
    }
  }
}

Error joinInto(const File& out, const SegmentFiles& part) {
  int64_t at = 0;
  std::vector<char> buf(kCopyBuffer);
  int init = -1;
  for (size_t i = 0; i < part.list->size(); ++i) {
    const int next = part.list->initOf(i);
    if (next != init && next >= 0) {
      if (Error err = appendFile(out, part.initPath(static_cast<size_t>(next)), at, buf)) {
        return err;
      }
    }
    init = next;
    if (Error err = appendFile(out, part.segmentPath(i), at, buf)) return err;
  }
  return Error();
}

}  // namespace

Error joinSegments(const std::string& output, const SegmentFiles& part) {
  Error err;
  File out = File::openReadWrite(output, kOutputMode, err);
  if (err) return err;
  int64_t length = 0;
  err = out.size(length);
  if (!err && length > 0) err = out.truncate(0);
  if (!err) err = joinInto(out, part);
  out.close();
  if (err) {
    std::error_code ec;
    std::filesystem::remove(fsPath(output), ec);  // a broken output only takes room
  }
  return err;
}

std::vector<std::string> remuxArgs(const std::string& ffmpeg, const std::string& input,
                                   const std::string& output) {
  return {ffmpeg, "-y", "-loglevel", "error", "-i", input, "-c", "copy", output};
}

std::vector<std::string> mergeArgs(const std::string& ffmpeg, const std::string& video,
                                   const std::string& audio, const std::string& output) {
  return {ffmpeg, "-y", "-loglevel", "error", "-i", video,  "-i",  audio,
          "-map", "0",  "-map",      "1",     "-c", "copy", output};
}

Error flushToDisk(const std::string& path) {
  Error err;
  File f = File::openReadWrite(path, kOutputMode, err);
  if (!err) err = f.sync();
  return err ? Error::failure("disk write failed: " + err.message()) : Error();
}

Error runFFmpeg(const std::vector<std::string>& args) {
  ProgramResult r = runProgram(args, 64 * 1024, std::chrono::hours(24));
  if (r.started && r.status == 0) return Error();
  if (!r.started) return Error::failure("ffmpeg could not be started");
  std::string_view diag = trimSpace(r.output);
  diag = diag.substr(0, diag.find('\n'));
  return Error::failure("ffmpeg failed (exit status " + std::to_string(r.status) + ")" +
                        (diag.empty() ? "" : ": " + std::string(diag)));
}

}  // namespace quenvar
