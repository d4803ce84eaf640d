#include "transfer/probe.hpp"

#include <charconv>
#include <memory>
#include <mutex>

#include "base/strings.hpp"
#include "model/download.hpp"
#include "network/url.hpp"
#include "transfer/host.hpp"
#include "transfer/naming.hpp"
#include "transfer/request.hpp"

namespace quenvar {

namespace {

// The decoded path of a URL, without query; "" when it does not parse.
std::string decodedPath(const std::string& url) {
  auto parts = parseURL(url);
  return parts ? parts->path : "";
}

// The total of a Content-Range value such as "bytes 0-0/1234"; none for "*" or garbage.
std::optional<int64_t> rangeTotal(std::string_view contentRange) {
  size_t slash = contentRange.rfind('/');
  if (contentRange.empty() || slash == std::string_view::npos) return std::nullopt;
  std::string_view total = trimSpace(contentRange.substr(slash + 1));
  if (!total.empty() && total.front() == '+') total.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), value);
  if (ec != std::errc() || end != total.data() + total.size() || total.empty()) return std::nullopt;
  return value;
}

// The name without its extension (from the last dot after the last slash or backslash).
std::string withoutExtension(const std::string& name) {
  size_t dot = extensionDot(name);
  return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

OrderedJson toJSON(const ProbeInfo& p) {
  OrderedJson j;
  j["finalUrl"] = p.FinalURL;
  j["fileName"] = p.FileName;
  j["size"] = p.Size;
  j["resumable"] = p.Resumable;
  j["etag"] = p.ETag;
  j["lastMod"] = p.LastMod;
  j["type"] = p.Type;
  j["html"] = p.HTML;
  j["kind"] = p.Kind;
  j["category"] = p.Category;
  return j;
}

// The largest answer to the probe that is read to its end rather than closed.
constexpr int64_t kShortBody = 64 * 1024;

Error probe(TransferHost& host, const CancelToken& ctx, const Download& d, ProbeInfo& out) {
  std::string url;
  {
    std::lock_guard lock(d.mu);
    url = d.URL;
  }
  HttpRequest req;
  if (Error err = newRequest(host, d, url, req)) return err;
  req.headers.set("Range", "bytes=0-0");

  HttpResponse resp;
  auto client = host.httpClient();
  Error err = client->get(
      ctx, req,
      [&](const HttpResponse& r) {
        resp = r;
        // A short body (the one byte asked for) is read so the connection can carry the
        // download's first segment; a long one is closed unread.
        int64_t length = -1;
        const std::string header = r.headers.get("Content-Length");
        std::string_view text = trimSpace(header);
        std::from_chars(text.data(), text.data() + text.size(), length);
        return length >= 0 && length <= kShortBody;
      },
      [](const char*, size_t) { return true; });
  if (err) return err;

  ProbeInfo info;
  info.FinalURL = resp.finalURL;
  info.Type = resp.headers.get("Content-Type");
  info.ETag = resp.headers.get("ETag");
  info.LastMod = resp.headers.get("Last-Modified");
  switch (resp.status) {
    case 200: {
      std::string length(trimSpace(resp.headers.get("Content-Length")));
      int64_t size = -1;
      if (!length.empty()) {
        auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
        if (ec != std::errc() || end != length.data() + length.size() || size < 0) size = -1;
      }
      info.Size = size;
      info.Resumable = equalFold(resp.headers.get("Accept-Ranges"), "bytes") && info.Size > 0;
      break;
    }
    case 206:
      if (auto total = rangeTotal(resp.headers.get("Content-Range"))) {
        info.Size = *total;
        info.Resumable = true;
      }
      break;
    case 416:
      info.Size = 0;
      break;
    default:
      return statusErr(resp.status);
  }

  info.FileName = fileNameFromHeader(resp.headers.get("Content-Disposition"));
  if (info.FileName.empty()) info.FileName = fileNameFromURL(info.FinalURL);
  const std::string type = toLowerASCII(info.Type);
  info.HTML = type.find("text/html") != std::string::npos &&
              !endsWith(toLowerASCII(info.FileName), ".html");
  info.Kind = "http";
  if (type.find("mpegurl") != std::string::npos ||
      endsWith(toLowerASCII(decodedPath(info.FinalURL)), ".m3u8")) {
    info.Kind = "hls";
    info.Resumable = false;
    info.FileName = withoutExtension(info.FileName) + ".ts";
  }
  info.Category = host.detectCategory(info.FileName);
  out = std::move(info);
  return Error();
}

void applyProbe(TransferHost& host, Download& d, const ProbeInfo& info) {
  // Settings are read before d's lock is taken: the engine lock never nests inside it.
  const std::string category = host.detectCategory(info.FileName);
  const std::string categoryDir = host.categoryDir(category);
  std::string oldCategory;
  {
    std::lock_guard lock(d.mu);
    oldCategory = d.Category;
  }
  const std::string automaticDir = host.categoryDir(oldCategory);
  std::string dir;
  {
    std::lock_guard lock(d.mu);
    d.Size = info.Size;
    d.Resumable = info.Resumable;
    d.ETag = info.ETag;
    d.LastMod = info.LastMod;
    d.Probed = true;
    if (info.Kind == "hls") d.Kind = "hls";
    if (!d.AutoName || info.FileName.empty() || info.FileName == d.FileName) return;
    if (d.AutoCat) {
      d.Category = category;
      // Only a download in its category's folder follows the new category; a folder the user
      // chose stays.
      if (d.Dir == automaticDir) d.Dir = categoryDir;
    }
    d.AutoName = false;
    dir = d.Dir;
  }
  std::string name = host.uniqueName(dir, info.FileName, &d);
  std::lock_guard lock(d.mu);
  d.FileName = name;
}

}  // namespace quenvar
