// The parser of the registry tool's text output, kept free of system calls so it is tested on
// every platform.

#include <cctype>

#include "platform/system_proxy.hpp"

namespace quenvar {

namespace {

bool isBlank(char c) {
  // The carriage return counts as blank, so the trimming in readValueLine also strips CRLF line
  // ends.
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

bool isWordChar(char c) {
  // isalnum is undefined for negative values, which a plain char above 127 may be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Reads one "name REG_TYPE data" line; false for any other line.
bool readValueLine(std::string_view line, std::string& name, std::string& data) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  const size_t nameStart = i;
  while (i < line.size() && isWordChar(line[i])) ++i;
  // A key path such as "HKEY_CURRENT_USER\Software" fails here: the word stops at the backslash,
  // not at a blank.
  if (i == nameStart || i == line.size() || !isBlank(line[i])) return false;
  name = std::string(line.substr(nameStart, i - nameStart));
  while (i < line.size() && isBlank(line[i])) ++i;
  std::string_view rest = line.substr(i);
  size_t typeLength = 0;
  if (rest.starts_with("REG_SZ")) {
    typeLength = 6;
  } else if (rest.starts_with("REG_DWORD")) {
    typeLength = 9;
  } else {
    return false;
  }
  rest.remove_prefix(typeLength);
  // The blank rules out longer types: "REG_DWORD_BIG_ENDIAN" passes the prefix test but leaves
  // "_BIG_ENDIAN". Data may be empty, as long as a blank follows the type.
  if (rest.empty() || !isBlank(rest.front())) return false;
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
  data = std::string(rest);
  return true;
}

}  // namespace

std::map<std::string, std::string> parseRegQuery(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and an unterminated last line would repeat
    // forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string name, data;
    if (readValueLine(line, name, data)) values[name] = data;
  }
  return values;
}

SystemProxySetting settingFromRegQuery(std::string_view text) {
  // Not const: operator[] inserts an empty text for a missing name, so an absent ProxyEnable reads
  // as disabled.
  auto values = parseRegQuery(text);
  SystemProxySetting s;
  s.enabled = values["ProxyEnable"] == "0x1";
  s.server = values["ProxyServer"];
  s.bypass = values["ProxyOverride"];
  s.autoConfigURL = values["AutoConfigURL"];
  s.source = "registry";
  return s;
}

}  // namespace quenvar
