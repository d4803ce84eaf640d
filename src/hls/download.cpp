#include "hls/download.hpp"

#include <filesystem>
#include <mutex>

#include "base/path.hpp"
#include "hls/fetch.hpp"
#include "hls/join.hpp"
#include "hls/playlist.hpp"
#include "hls/workers.hpp"
#include "model/download.hpp"
#include "platform/desktop.hpp"
#include "transfer/completion.hpp"
#include "transfer/host.hpp"
#include "transfer/naming.hpp"
#include "transfer/request.hpp"

namespace quenvar {

namespace {

namespace fs = std::filesystem;

Error makeFolder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fsPath(dir), ec);
  if (ec) return Error::failure("mkdir " + dir + ": " + ec.message());
  return Error();
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(fsPath(path), ec);
}

// The media playlist at `url` (already fetched as `text`, or fetched now when empty).
Error mediaPlaylist(TransferHost& host, const CancelToken& ctx, const Download& d,
                    const std::string& url, std::string text, MediaPlaylist& out) {
  if (text.empty()) {
    if (Error err = fetchText(host, ctx, d, url, text)) return err;
    if (isMasterPlaylist(text)) {
      return Error::fatal("a master playlist's variant is another master playlist");
    }
  }
  return parseMediaPlaylist(text, url, out);
}

// The work folder of a run. It goes when the run ends without a segment in it, whatever the
// outcome; one with segments stays for the next run.
class WorkFolder {
 public:
  explicit WorkFolder(std::string path) : path_(std::move(path)) {}
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (!holdsSegments(path_)) removeQuietly(path_);
  }

 private:
  std::string path_;
};

// Moves `from` over `to`; false when it stays where it is.
bool replaceFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(fsPath(from), fsPath(to), ec);
  return !ec;
}

// d's name with its extension replaced by ".mp4".
void renameToMP4(Download& d) {
  std::lock_guard lock(d.mu);
  const size_t dot = extensionDot(d.FileName);
  d.FileName = (dot == std::string::npos ? d.FileName : d.FileName.substr(0, dot)) + ".mp4";
}

}  // namespace

Error runHLS(TransferHost& host, const CancelToken& ctx, Download& d) {
  std::string url, dir, id;
  {
    std::lock_guard lock(d.mu);
    url = d.URL;
    dir = d.Dir;
    id = d.ID;
  }
  const int conns = connectionsOf(host, d);
  if (Error err = makeFolder(dir)) return err;

  // The playlists: a master playlist names the media playlist of its best variant, and maybe
  // the playlist of a separate audio track.
  std::string text, audioURL;
  if (Error err = fetchText(host, ctx, d, url, text)) return err;
  if (isMasterPlaylist(text)) {
    VariantChoice choice;
    if (Error err = chooseVariant(text, url, choice)) return err;
    url = choice.url;
    audioURL = choice.audioURL;
    text.clear();
  }
  MediaPlaylist video, audio;
  if (Error err = mediaPlaylist(host, ctx, d, url, std::move(text), video)) return err;
  const std::string ffmpeg = findExecutable("ffmpeg");
  if (!audioURL.empty()) {
    // Without ffmpeg the result would be a silent video.
    if (ffmpeg.empty()) {
      return Error::fatal(
          "this stream keeps its audio apart from the video; joining them needs "
          "ffmpeg, which was not found");
    }
    if (Error err = mediaPlaylist(host, ctx, d, audioURL, "", audio)) return err;
  }

  const std::string work = joinPath(dir, id + ".hls");
  const SegmentFiles videoPart{&video, work, ""}, audioPart{&audio, work, "audio-"};
  const std::vector<SegmentFiles> parts = {videoPart, audioPart};
  {
    std::lock_guard lock(d.mu);
    d.HLSTotal = static_cast<int>(video.size() + audio.size());
  }
  if (Error err = makeFolder(work)) return err;
  WorkFolder folder(work);
  {
    int present;
    int64_t bytes;
    countPresent(parts, present, bytes);
    std::lock_guard lock(d.mu);
    d.HLSDone = present;
    d.HLSBytes = bytes;
  }
  if (Error err = storeInitSections(host, ctx, d, videoPart)) return err;
  if (Error err = storeInitSections(host, ctx, d, audioPart)) return err;
  if (Error err = fetchSegments(host, ctx, d, parts, conns)) return err;

  // From here on the work is local and not bound to the token, but a pause or a removal takes
  // effect after each step: what the step made goes, and the segments stay for the next run
  // (a removal deletes them itself).
  std::string output;
  {
    std::lock_guard lock(d.mu);
    output = d.partPath();
  }
  const std::string mp4 = output + ".mp4";
  const std::string audioFile = joinPath(work, "audio");
  auto stopped = [&] {
    if (!ctx.cancelled()) return false;
    removeQuietly(mp4);
    removeQuietly(output);
    removeQuietly(audioFile);
    return true;
  };
  // The segments go only once the output is on disk: a full disk may show only at the flush.
  if (Error err = joinSegments(output, videoPart)) return err;
  if (audio.size() > 0) {
    if (Error err = joinSegments(audioFile, audioPart)) return err;
    if (stopped()) return ctx.err();
    Error err = runFFmpeg(mergeArgs(ffmpeg, output, audioFile, mp4));
    if (stopped()) return ctx.err();
    if (!err) err = flushToDisk(mp4);
    if (err || !replaceFile(mp4, output)) {
      // The segments stay for another attempt; the half-made files only take room.
      removeQuietly(mp4);
      removeQuietly(output);
      return Error::fatal("video and audio could not be joined: " +
                          (err ? err.message() : "the joined file could not be moved"));
    }
    removeQuietly(work);
    renameToMP4(d);
  } else {
    if (stopped()) return ctx.err();
    // Fragmented MP4 is MP4 already; a transport stream is remuxed, and a failed remux leaves
    // it in use.
    bool mp4Now = video.initCount() > 0;
    if (!mp4Now && !ffmpeg.empty()) {
      mp4Now = !runFFmpeg(remuxArgs(ffmpeg, output, mp4)) && replaceFile(mp4, output);
      if (!mp4Now) removeQuietly(mp4);
      if (stopped()) return ctx.err();
    }
    if (Error err = flushToDisk(output)) return err;
    removeQuietly(work);
    if (mp4Now) renameToMP4(d);
  }
  {
    std::lock_guard lock(d.mu);
    d.Size = 0;
  }
  return finish(host, d, output);
}

}  // namespace quenvar
