/*
 * Turns JSON values into text and back, and copies fields out of parsed objects. Both ways of
 * writing share markupEscape: dumpJSON applies it in a second pass over the library's output,
 * while appendJSONString builds one string literal directly. The parsers report malformed text as
 * an empty optional instead of throwing. JsonReader looks keys up through find, converts integers
 * through toInt64 and keeps the first error, so a caller can issue all its reads in a row and
 * check ok() once at the end.
 */
#include "base/json.hpp"

#include <limits>

#include "base/json_scan.hpp"
#include "base/strings.hpp"

namespace quenvar {

namespace {

// How <, > and & are written inside JSON strings, so that no markup survives in a reply; ""
// for every other character.
std::string_view markupEscape(char c) {
  switch (c) {
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      return "";
  }
}

// <, > and & occur in JSON text only inside strings, so replacing them after dumping is exact.
std::string escapeMarkup(std::string text) {
  // A replaced character grows from one byte to six, hence 5 extra: "a<b" needs 3 + 5 = 8 bytes.
  size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    auto escaped = markupEscape(c);
    if (escaped.empty()) {
      out += c;
    } else {
      out += escaped;
    }
  }
  return out;
}

template <class J>
std::string dumpAny(const J& value, int indent) {
  return escapeMarkup(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

std::string dumpJSON(const Json& value, int indent) {
  return dumpAny(value, indent);
}
std::string dumpJSON(const OrderedJson& value, int indent) {
  return dumpAny(value, indent);
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The first byte is read without a length check, so `s` must not be empty.
  const unsigned char c = b(0);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms and bytes above 0xF4 only values past U+10FFFF,
  // so none of them may lead a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void appendJSONString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII goes over in one piece: most text is nothing else.
    size_t run = i;
    while (run < text.size()) {
      const unsigned char p = static_cast<unsigned char>(text[run]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\' || p == '<' || p == '>' || p == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8Length(text.substr(i));
      // A bad byte becomes U+FFFD and only that byte is skipped, so a valid character right after
      // it survives.
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (auto escaped = markupEscape(static_cast<char>(c)); !escaped.empty()) {
          out += escaped;
        } else if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::optional<Json> parseJSON(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> parseFirstJSON(std::string_view text) {
  Json value;
  // The parser builds straight into `value`; the false makes it record an error instead of
  // throwing, which is why is_errored() is checked as well.
  nlohmann::detail::json_sax_dom_parser<Json> sax(value, false);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json,
                            /*strict=*/false);
  if (!ok || sax.is_errored()) return std::nullopt;
  return value;
}

// The reader keeps a reference, so `object` must outlive it. Null acts as an object without keys:
// find returns nullptr and the fields keep their values.
JsonReader::JsonReader(const Json& object) : object_(object) {
  if (!object.is_object() && !object.is_null()) fail("not an object");
}

void JsonReader::fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

// The exact lookup comes first so that a key in other letter case cannot shadow it. Among several
// inexact matches the first in sorted order wins: looking for "id" among "ID" and "Id" takes "ID".
const Json* JsonReader::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto exact = object_.find(std::string(key));
  if (exact != object_.end()) return &*exact;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (equalFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// is_number_integer also holds for unsigned values, the form in which non-negative numbers are
// parsed, so these need their own range check: 9223372036854775808 is refused. Floating-point
// values such as 1.0 are refused too. On failure `out` is untouched.
bool JsonReader::toInt64(const Json& v, int64_t& out) {
  if (v.is_number_integer() && v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

void JsonReader::read(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) return fail(std::string(key) + ": not a string");
  out = v->get<std::string>();
}

void JsonReader::read(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) return fail(std::string(key) + ": not a boolean");
  out = v->get<bool>();
}

void JsonReader::read(std::string_view key, int64_t& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  if (!toInt64(*v, out)) fail(std::string(key) + ": not an integer");
}

void JsonReader::read(std::string_view key, int& out) {
  int64_t wide = 0;
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  // The range is checked on the wide copy, so 3000000000 is an error rather than a truncated
  // value, and `out` keeps what it had.
  if (!toInt64(*v, wide) || wide < std::numeric_limits<int>::min() ||
      wide > std::numeric_limits<int>::max()) {
    return fail(std::string(key) + ": not an integer");
  }
  out = static_cast<int>(wide);
}

void JsonReader::read(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) return fail(std::string(key) + ": not a list");
  // Items are collected aside so that one bad item leaves `out` as it was. An empty array still
  // sets `out`, to an empty list, unlike a missing key.
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (!item.is_string()) return fail(std::string(key) + ": not a list of strings");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

void JsonReader::read(std::string_view key, std::optional<std::vector<int64_t>>& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) return fail(std::string(key) + ": not a list");
  std::vector<int64_t> items;
  for (const Json& item : *v) {
    int64_t n = 0;
    if (!toInt64(item, n)) return fail(std::string(key) + ": not a list of integers");
    items.push_back(n);
  }
  out = std::move(items);
}

void JsonReader::readObjects(std::string_view key, bool& present,
                             const std::function<bool(JsonReader&)>& each) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  if (!v->is_array()) return fail(std::string(key) + ": not a list");
  // Set before the elements are visited, so it is true for an empty array and stays true when an
  // entry fails.
  present = true;
  for (const Json& item : *v) {
    if (!item.is_object() && !item.is_null()) return fail(std::string(key) + ": not an object");
    JsonReader inner(item);
    // The first bad element ends the loop. Its own message is passed on when it has one; if `each`
    // merely returned false, the message names the key instead.
    if (!each(inner) || !inner.ok()) {
      return fail(inner.ok() ? std::string(key) + ": invalid entry" : inner.error());
    }
  }
}

}  // namespace quenvar
