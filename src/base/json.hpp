#pragma once
// JSON helpers over nlohmann/json: the one writer (records keep declaration order through
// OrderedJson, ad-hoc objects are sorted through Json), the decoders for files and request
// bodies, and JsonReader, which fills a record's fields from an object.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenvar {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Serialises `value` compactly (indent < 0) or indented by `indent` spaces. Invalid UTF-8 is
// replaced, and <, > and & inside strings are written as \u003c, \u003e and \u0026.
std::string dumpJSON(const Json& value, int indent = -1);
std::string dumpJSON(const OrderedJson& value, int indent = -1);

// Appends `text` as a JSON string exactly as dumpJSON writes it: quotes, short escapes for
// control characters, <, > and & as \u003c, \u003e and \u0026, invalid UTF-8 replaced.
void appendJSONString(std::string& out, std::string_view text);

// Parses a whole document; none when it is not exactly one JSON value.
std::optional<Json> parseJSON(std::string_view text);
// Parses the first JSON value of `text` and ignores whatever follows it; none when malformed.
std::optional<Json> parseFirstJSON(std::string_view text);

// Fills fields from a JSON object the lenient way of the record formats: an exact key match is
// preferred and otherwise a key that differs only in letter case is taken; unknown keys are
// ignored; a missing key or null leaves the field as it is; a value of the wrong type (or an
// integer that does not fit) is an error, reported by ok() and error().
class JsonReader {
 public:
  explicit JsonReader(const Json& object);

  void read(std::string_view key, std::string& out);
  void read(std::string_view key, bool& out);
  void read(std::string_view key, int64_t& out);
  void read(std::string_view key, int& out);
  void read(std::string_view key, std::optional<std::vector<std::string>>& out);
  void read(std::string_view key, std::optional<std::vector<int64_t>>& out);

  // Reads an array of objects: `each` is called with a reader for every element and returns
  // whether that element was valid. Null leaves `present` false.
  void readObjects(std::string_view key, bool& present,
                   const std::function<bool(JsonReader&)>& each);

  // The value read is null (an absent array element, for instance).
  bool isNull() const { return object_.is_null(); }
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Marks the record invalid, for checks a caller makes itself.
  void fail(std::string message);

 private:
  const Json* find(std::string_view key) const;
  bool toInt64(const Json& v, int64_t& out);

  const Json& object_;
  std::string error_;
};

}  // namespace quenvar
