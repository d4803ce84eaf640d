/*
 * Converts links to add, whole add requests and batches of offered links between their structs and
 * JSON. Each decoder runs all its reads on one JsonReader and asks ok() at the end, so a partly
 * filled struct is dropped, not returned. A single item and the items of a request share readItem,
 * which keeps both forms alike. A key must be spelled the same in writer and reader.
 */
#include "engine/add.hpp"

namespace quenvar {

namespace {

bool readItem(JsonReader& r, AddItem& item) {
  r.read("url", item.URL);
  r.read("fileName", item.FileName);
  r.read("referer", item.Referer);
  r.read("cookie", item.Cookie);
  r.read("ua", item.UserAgent);
  r.read("user", item.User);
  r.read("pass", item.Pass);
  r.read("checksum", item.Checksum);
  r.read("category", item.Category);
  r.read("dir", item.Dir);
  r.read("size", item.Size);
  r.read("resumable", item.Resumable);
  r.read("probed", item.Probed);
  r.read("kind", item.Kind);
  r.read("again", item.Again);
  return r.ok();
}

}  // namespace

OrderedJson toJSON(const AddItem& item) {
  OrderedJson j;
  j["url"] = item.URL;
  j["fileName"] = item.FileName;
  j["referer"] = item.Referer;
  j["cookie"] = item.Cookie;
  j["ua"] = item.UserAgent;
  j["user"] = item.User;
  j["pass"] = item.Pass;
  j["checksum"] = item.Checksum;
  j["category"] = item.Category;
  j["dir"] = item.Dir;
  j["size"] = item.Size;
  j["resumable"] = item.Resumable;
  j["probed"] = item.Probed;
  j["kind"] = item.Kind;
  // Written only when true; a missing key decodes to false, the field's initial value.
  if (item.Again) j["again"] = true;
  return j;
}

OrderedJson toJSON(const AddRequest& req) {
  OrderedJson j;
  // Set to an array first, so that a request without items gives [] and not null.
  j["items"] = OrderedJson::array();
  for (const auto& item : req.Items) j["items"].push_back(toJSON(item));
  j["start"] = req.Start;
  j["queue"] = req.QueueID;
  j["conns"] = req.Conns;
  j["limitKB"] = req.LimitKB;
  return j;
}

std::optional<AddItem> decodeAddItem(const Json& value) {
  JsonReader r(value);
  AddItem item;
  if (!readItem(r, item)) return std::nullopt;
  return item;
}

std::optional<AddRequest> decodeAddRequest(const Json& value) {
  JsonReader r(value);
  AddRequest req;
  bool present = false;
  // Each element is decoded in place into a newly added item. `present` is not used afterwards: a
  // missing list and an empty one both give no items.
  r.readObjects("items", present, [&](JsonReader& itemReader) {
    req.Items.emplace_back();
    return readItem(itemReader, req.Items.back());
  });
  r.read("start", req.Start);
  r.read("queue", req.QueueID);
  r.read("conns", req.Conns);
  r.read("limitKB", req.LimitKB);
  if (!r.ok()) return std::nullopt;
  return req;
}

OrderedJson toJSON(const PendingBatch& batch) {
  OrderedJson j;
  j["urls"] = batch.URLs;
  j["referer"] = batch.Referer;
  j["cookie"] = batch.Cookie;
  j["ua"] = batch.UserAgent;
  return j;
}

std::optional<PendingBatch> decodePendingBatch(const Json& value) {
  JsonReader r(value);
  PendingBatch batch;
  std::optional<std::vector<std::string>> urls;
  r.read("urls", urls);
  r.read("referer", batch.Referer);
  r.read("cookie", batch.Cookie);
  r.read("ua", batch.UserAgent);
  if (!r.ok()) return std::nullopt;
  // An unset list leaves URLs empty and does not fail the batch.
  if (urls) batch.URLs = std::move(*urls);
  return batch;
}

}  // namespace quenvar
