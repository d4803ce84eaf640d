/*
 * Turns download records into the JSON objects of the saved list and reads such a list back.
 * Writing appends straight to the caller's string, where an object opens and closes with the
 * lifetime of its writer. Reading is driven by parser events: a stack of contexts tells where in
 * the document the parser stands, the last key selects a target, and the next value is checked and
 * stored there. The key table, the field switch and the segment constant are tied together by
 * position, so they must change as one. Cookies and passwords are converted back only after the
 * whole list has parsed.
 */
#include "engine/store.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <variant>

#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/strings.hpp"
#include "platform/desktop.hpp"

namespace quenvar {

namespace {

// Writes one object's members, commas included.
class ObjectWriter {
 public:
  // The braces follow the writer's lifetime. While a nested writer on the same string is alive the
  // outer one must not write, or its member would land inside the inner object.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }

  void text(const char* key, const std::string& value) {
    name(key);
    appendJSONString(out_, value);
  }
  // Left out when empty.
  void optText(const char* key, const std::string& value) {
    if (!value.empty()) text(key, value);
  }
  void number(const char* key, int64_t value) {
    name(key);
    out_ += std::to_string(value);
  }
  void optNumber(const char* key, int64_t value) {
    if (value != 0) number(key, value);
  }
  void flag(const char* key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
  }
  // Puts a comma before each member but the first and leaves the value to the caller, who must
  // append it directly afterwards. The key is not escaped, so it has to be plain text like the
  // literals used here.
  void name(const char* key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }

 private:
  std::string& out_;
  bool first_ = true;
};

using FieldRef = std::variant<std::string*, int64_t*, int*, bool*>;

// The record field for a key, matched ignoring case; -1 when the key is unknown.
int fieldIndex(std::string_view key) {
  // Built once, on the first call. A key's position here is the number fieldRef switches on, so
  // inserting one in the middle would shift all later keys onto wrong fields. Entries are in lower
  // case because the lookup lowers its argument: "autoName", as it is written, finds "autoname" at
  // 13.
  static const std::unordered_map<std::string, int> index = [] {
    const char* keys[] = {"id",      "url",      "referer",    "cookie", "ua",       "user",
                          "pass",    "name",     "dir",        "cat",    "size",     "resumable",
                          "probed",  "autoname", "autocat",    "etag",   "lastmod",  "status",
                          "error",   "segs",     "queue",      "force",  "added",    "completed",
                          "conns",   "turbo",    "limitkb",    "kind",   "checksum", "hlstotal",
                          "hlsdone", "hlsbytes", "interrupted"};
    std::unordered_map<std::string, int> m;
    for (int i = 0; i < static_cast<int>(std::size(keys)); ++i) m.emplace(keys[i], i);
    return m;
  }();
  auto it = index.find(toLowerASCII(key));
  return it == index.end() ? -1 : it->second;
}

// The position of "segs" in the key table. fieldRef has no case for it, since its value is an
// array and is handled by start_array.
constexpr int kSegs = 19;

// The index must be neither -1 nor kSegs: the default branch, meant for 32, would take both for
// Interrupted. scalar filters them out before it calls this.
FieldRef fieldRef(Download& d, int index) {
  switch (index) {
    case 0:
      return &d.ID;
    case 1:
      return &d.URL;
    case 2:
      return &d.Referer;
    case 3:
      return &d.Cookie;
    case 4:
      return &d.UserAgent;
    case 5:
      return &d.User;
    case 6:
      return &d.Pass;
    case 7:
      return &d.FileName;
    case 8:
      return &d.Dir;
    case 9:
      return &d.Category;
    case 10:
      return &d.Size;
    case 11:
      return &d.Resumable;
    case 12:
      return &d.Probed;
    case 13:
      return &d.AutoName;
    case 14:
      return &d.AutoCat;
    case 15:
      return &d.ETag;
    case 16:
      return &d.LastMod;
    case 17:
      return &d.Status;
    case 18:
      return &d.Error;
    case 20:
      return &d.QueueID;
    case 21:
      return &d.Force;
    case 22:
      return &d.Added;
    case 23:
      return &d.Completed;
    case 24:
      return &d.Conns;
    case 25:
      return &d.Turbo;
    case 26:
      return &d.LimitKB;
    case 27:
      return &d.Kind;
    case 28:
      return &d.Checksum;
    case 29:
      return &d.HLSTotal;
    case 30:
      return &d.HLSDone;
    case 31:
      return &d.HLSBytes;
    default:
      return &d.Interrupted;
  }
}

// Reads the list straight into records, without a document tree. Any value of the wrong type
// fails the whole list.
class ListReader : public nlohmann::json_sax<Json> {
 public:
  // The last element is the record being read; nested values go to items.back().
  std::vector<std::shared_ptr<Download>> items;

  bool null() override { return scalar(Value{}); }
  bool boolean(bool v) override { return scalar(Value{v}); }
  bool number_integer(number_integer_t v) override { return scalar(Value{int64_t(v)}); }
  bool number_unsigned(number_unsigned_t v) override {
    // Too large for int64, so it is passed on as a floating value, which no field accepts: it
    // fails under a known key but is still ignored under an unknown one.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return scalar(Value{0.0});
    return scalar(Value{int64_t(v)});
  }
  // A number written like 5.0 arrives here and is refused by the integer fields, even though it is
  // whole.
  bool number_float(number_float_t v, const string_t&) override { return scalar(Value{v}); }
  bool string(string_t& v) override { return scalar(Value{&v}); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    switch (context()) {
      case Ctx::root:
        return push(Ctx::top);
      case Ctx::items:
        items.push_back(std::make_shared<Download>());
        return push(Ctx::item);
      case Ctx::segs: {
        // A segment written without "e" keeps the zero value, as every other missing key does.
        auto seg = std::make_shared<Segment>(Segment{0, 0, 0, false});
        items.back()->Segments.push_back(seg);
        // The raw pointer survives growth of the vector, because Segments holds shared pointers
        // and only those are moved.
        segment_ = seg.get();
        return push(Ctx::seg);
      }
      case Ctx::skip:
        return push(Ctx::skip);
      default:
        return openNested();
    }
  }
  bool end_object() override { return pop(); }
  bool start_array(std::size_t) override {
    switch (context()) {
      case Ctx::root:
        return false;  // a list document is an object
      case Ctx::skip:
        return push(Ctx::skip);
      case Ctx::top:
        if (pendingItems_) return push(Ctx::items);
        return push(Ctx::skip);
      case Ctx::item:
        if (pending_ == kSegs) {
          // A repeated "segs" key starts over, so the last array wins instead of adding to the
          // first.
          items.back()->Segments.clear();
          return push(Ctx::segs);
        }
        return openNested();
      default:
        return openNested();
    }
  }
  bool end_array() override { return pop(); }

  // Selects the target for the value that follows. Keys inside skipped data change nothing, and
  // the stale selection does no harm, since the enclosing object's next value comes after a key of
  // its own.
  bool key(string_t& k) override {
    switch (context()) {
      case Ctx::top:
        pendingItems_ = equalFold(k, "items");
        break;
      case Ctx::item:
        pending_ = fieldIndex(k);
        break;
      case Ctx::seg: {
        std::string lower = toLowerASCII(k);
        pending_ = lower == "s" ? 0 : lower == "e" ? 1 : lower == "p" ? 2 : -1;
        break;
      }
      default:
        break;
    }
    return true;
  }

  // Returning false makes bad syntax an ordinary failed parse rather than an exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Root is the empty stack and is never pushed. Inside {"items":[{"segs":[{"s":0 the stack reads
  // top, items, item, segs, seg. Skip is pushed once per nested level of an ignored value, so each
  // closing bracket pops exactly its own level.
  enum class Ctx { root, top, items, item, segs, seg, skip };
  using Value = std::variant<std::monostate, bool, int64_t, double, string_t*>;

  Ctx context() const { return stack_.empty() ? Ctx::root : stack_.back(); }
  bool push(Ctx c) {
    stack_.push_back(c);
    return true;
  }
  bool pop() {
    if (!stack_.empty()) stack_.pop_back();
    return true;
  }
  // An object or array where the record has an unknown key is skipped; for a known field it
  // is the wrong type.
  bool openNested() {
    const Ctx c = context();
    const bool unknown = (c == Ctx::item && pending_ < 0) || (c == Ctx::seg && pending_ < 0) ||
                         (c == Ctx::top && !pendingItems_);
    return unknown ? push(Ctx::skip) : false;
  }

  // Takes each value that is neither object nor array. False ends the parse and so fails the list;
  // true with nothing stored means the value was ignored, as for null or an unknown key.
  bool scalar(const Value& v) {
    switch (context()) {
      case Ctx::root:
        return std::holds_alternative<std::monostate>(v);  // null: no items
      case Ctx::top:
        return !pendingItems_ || std::holds_alternative<std::monostate>(v);
      case Ctx::items:
        return std::holds_alternative<std::monostate>(v);  // a null entry
      case Ctx::segs:
        return std::holds_alternative<std::monostate>(v);
      case Ctx::item:
        if (pending_ < 0 || std::holds_alternative<std::monostate>(v)) return true;
        if (pending_ == kSegs) return false;
        return assign(fieldRef(*items.back(), pending_), v);
      case Ctx::seg: {
        if (pending_ < 0 || std::holds_alternative<std::monostate>(v)) return true;
        int64_t* target = pending_ == 0   ? &segment_->Start
                          : pending_ == 1 ? &segment_->End
                                          : &segment_->Pos;
        return assign(FieldRef{target}, v);
      }
      case Ctx::skip:
        return true;
    }
    return true;
  }

  // The field's type decides what is accepted; nothing is converted, so "5" does not fit a number,
  // nor 1 a flag. Strings are moved out of the parser's buffer.
  static bool assign(FieldRef field, const Value& v) {
    if (auto* s = std::get_if<std::string*>(&field)) {
      if (auto* text = std::get_if<string_t*>(&v)) {
        **s = std::move(**text);
        return true;
      }
      return false;
    }
    if (auto* b = std::get_if<bool*>(&field)) {
      if (auto* flag = std::get_if<bool>(&v)) {
        **b = *flag;
        return true;
      }
      return false;
    }
    const int64_t* n = std::get_if<int64_t>(&v);
    if (!n) return false;
    if (auto* wide = std::get_if<int64_t*>(&field)) {
      **wide = *n;
      return true;
    }
    // Checked before narrowing: 3000000000 for an int field fails the list instead of wrapping to
    // a negative number.
    if (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) return false;
    *std::get<int*>(field) = static_cast<int>(*n);
    return true;
  }

  std::vector<Ctx> stack_;
  bool pendingItems_ = false;
  // In an item this is an index from fieldIndex; in a segment it is 0, 1 or 2 for start, end and
  // position. In both, -1 marks an unknown key.
  int pending_ = -1;
  Segment* segment_ = nullptr;
};

}  // namespace

// The closing brace is written when `w` is destroyed, so the record in `out` is complete only
// after the return.
void appendDownloadLocked(std::string& out, SecretKeyring& keys, const Download& d, bool flushed) {
  ObjectWriter w(out);
  w.text("id", d.ID);
  w.text("url", d.URL);
  w.optText("referer", d.Referer);
  w.optText("cookie", keys.protect(d.Cookie));
  w.optText("ua", d.UserAgent);
  w.optText("user", d.User);
  w.optText("pass", keys.protect(d.Pass));
  w.text("name", d.FileName);
  w.text("dir", d.Dir);
  w.text("cat", d.Category);
  w.number("size", d.Size);
  w.flag("resumable", d.Resumable);
  w.flag("probed", d.Probed);
  w.flag("autoName", d.AutoName);
  w.flag("autoCat", d.AutoCat);
  w.optText("etag", d.ETag);
  w.optText("lastMod", d.LastMod);
  w.text("status", d.Status);
  w.optText("error", d.Error);
  if (!d.Segments.empty()) {
    w.name("segs");
    out += '[';
    for (size_t i = 0; i < d.Segments.size(); ++i) {
      if (i > 0) out += ',';
      // Destroyed at the end of each pass, which closes the segment before the next comma or the
      // closing bracket.
      ObjectWriter seg(out);
      seg.number("s", d.Segments[i]->Start);
      seg.number("e", d.Segments[i]->End);
      const Segment& g = *d.Segments[i];
      // With Start 100, Saved 500 and Pos 900, an unflushed save writes 500; if Pos has gone back
      // to 300 it writes 300. The inner max keeps the upper bound from falling below Start, which
      // std::clamp does not allow.
      seg.number("p", flushed ? g.Pos : std::clamp(g.Saved, g.Start, std::max(g.Start, g.Pos)));
    }
    out += ']';
  }
  w.text("queue", d.QueueID);
  w.flag("force", d.Force);
  w.number("added", d.Added);
  w.number("completed", d.Completed);
  w.number("conns", d.Conns);
  w.flag("turbo", d.Turbo);
  w.number("limitKB", d.LimitKB);
  w.text("kind", d.Kind);
  w.optText("checksum", d.Checksum);
  w.optNumber("hlsTotal", d.HLSTotal);
  w.optNumber("hlsDone", d.HLSDone);
  w.optNumber("hlsBytes", d.HLSBytes);
  if (d.Interrupted) w.flag("interrupted", true);
}

std::optional<std::vector<std::shared_ptr<Download>>> decodeDownloadList(const std::string& dir,
                                                                         const std::string& text) {
  ListReader reader;
  // Records read before the failure are dropped with the reader, so a caller gets the whole list
  // or none of it.
  if (!scanJSON(text, reader)) return std::nullopt;
  SecretKeyring keys(dir);
  for (auto& d : reader.items) {
    if (!d->Cookie.empty()) d->Cookie = keys.unprotect(d->Cookie);
    if (!d->Pass.empty()) d->Pass = keys.unprotect(d->Pass);
    // The list has no key for Saved. A position read from it counts as already saved, so the next
    // unflushed save can write it again instead of falling back.
    for (auto& seg : d->Segments) seg->Saved = seg->Pos;
  }
  // A member is not moved implicitly on return; without the move the vector would be copied.
  return std::move(reader.items);
}

}  // namespace quenvar
