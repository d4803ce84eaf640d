#include "engine/store.hpp"

#include "platform/desktop.hpp"

namespace quenvar {

namespace {

void putText(OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

bool decodeSegment(JsonReader& r, Segment& s) {
  r.read("s", s.Start);
  r.read("e", s.End);
  r.read("p", s.Pos);
  return r.ok();
}

bool decodeDownload(JsonReader& r, Download& d) {
  r.read("id", d.ID);
  r.read("url", d.URL);
  r.read("referer", d.Referer);
  r.read("cookie", d.Cookie);
  r.read("ua", d.UserAgent);
  r.read("user", d.User);
  r.read("pass", d.Pass);
  r.read("name", d.FileName);
  r.read("dir", d.Dir);
  r.read("cat", d.Category);
  r.read("size", d.Size);
  r.read("resumable", d.Resumable);
  r.read("probed", d.Probed);
  r.read("autoName", d.AutoName);
  r.read("autoCat", d.AutoCat);
  r.read("etag", d.ETag);
  r.read("lastMod", d.LastMod);
  r.read("status", d.Status);
  r.read("error", d.Error);
  bool present = false;
  r.readObjects("segs", present, [&](JsonReader& item) {
    auto seg = std::make_shared<Segment>();
    // A segment written without "e" keeps the zero value, as every other missing key does.
    seg->End = 0;
    d.Segments.push_back(seg);
    return decodeSegment(item, *seg);
  });
  r.read("queue", d.QueueID);
  r.read("force", d.Force);
  r.read("added", d.Added);
  r.read("completed", d.Completed);
  r.read("conns", d.Conns);
  r.read("turbo", d.Turbo);
  r.read("limitKB", d.LimitKB);
  r.read("kind", d.Kind);
  r.read("checksum", d.Checksum);
  r.read("hlsTotal", d.HLSTotal);
  r.read("hlsDone", d.HLSDone);
  r.read("hlsBytes", d.HLSBytes);
  return r.ok();
}

}  // namespace

OrderedJson encodeDownloadLocked(const std::string& dir, const Download& d) {
  OrderedJson j;
  j["id"] = d.ID;
  j["url"] = d.URL;
  putText(j, "referer", d.Referer);
  putText(j, "cookie", protectSecret(dir, d.Cookie));
  putText(j, "ua", d.UserAgent);
  putText(j, "user", d.User);
  putText(j, "pass", protectSecret(dir, d.Pass));
  j["name"] = d.FileName;
  j["dir"] = d.Dir;
  j["cat"] = d.Category;
  j["size"] = d.Size;
  j["resumable"] = d.Resumable;
  j["probed"] = d.Probed;
  j["autoName"] = d.AutoName;
  j["autoCat"] = d.AutoCat;
  putText(j, "etag", d.ETag);
  putText(j, "lastMod", d.LastMod);
  j["status"] = d.Status;
  putText(j, "error", d.Error);
  if (!d.Segments.empty()) {
    OrderedJson segs = OrderedJson::array();
    for (const auto& s : d.Segments) {
      OrderedJson seg;
      seg["s"] = s->Start;
      seg["e"] = s->End;
      seg["p"] = s->Pos;
      segs.push_back(std::move(seg));
    }
    j["segs"] = std::move(segs);
  }
  j["queue"] = d.QueueID;
  j["force"] = d.Force;
  j["added"] = d.Added;
  j["completed"] = d.Completed;
  j["conns"] = d.Conns;
  j["turbo"] = d.Turbo;
  j["limitKB"] = d.LimitKB;
  j["kind"] = d.Kind;
  putText(j, "checksum", d.Checksum);
  if (d.HLSTotal != 0) j["hlsTotal"] = d.HLSTotal;
  if (d.HLSDone != 0) j["hlsDone"] = d.HLSDone;
  if (d.HLSBytes != 0) j["hlsBytes"] = d.HLSBytes;
  return j;
}

std::optional<std::vector<std::shared_ptr<Download>>> decodeDownloadList(const std::string& dir,
                                                                         const std::string& text) {
  auto doc = parseJSON(text);
  if (!doc) return std::nullopt;
  JsonReader r(*doc);
  std::vector<std::shared_ptr<Download>> list;
  bool present = false;
  r.readObjects("items", present, [&](JsonReader& item) {
    if (item.isNull()) return true;
    auto d = std::make_shared<Download>();
    if (!decodeDownload(item, *d)) return false;
    d->Cookie = unprotectSecret(dir, d->Cookie);
    d->Pass = unprotectSecret(dir, d->Pass);
    list.push_back(std::move(d));
    return true;
  });
  if (!r.ok()) return std::nullopt;
  return list;
}

}  // namespace quenvar
