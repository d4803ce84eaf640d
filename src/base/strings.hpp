#pragma once
// Small text helpers shared across modules.

#include <string>
#include <string_view>

namespace quenvar {

std::string_view trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
std::string toUpperASCII(std::string_view s);
// Compares ignoring ASCII letter case.
bool equalFold(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// The text up to its first NUL and at most `units` UTF-16 code units long (a character outside
// the basic plane counts two), with every invalid UTF-8 sequence replaced by U+FFFD.
std::string limitUTF16(std::string_view s, size_t units);
// UTF-8 to UTF-16 code units, in wchar_t as Windows keeps text; each byte that starts no valid
// sequence becomes U+FFFD.
std::wstring widenUTF8(std::string_view utf8);
// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrowUTF16(std::wstring_view utf16);
// True when `s` holds a byte that may not appear in an HTTP header value: a control character
// (below 0x20 but the tab, or DEL). CR and LF there would start another header or request.
bool hasHeaderBreakingChar(std::string_view s);
// `s` with every control character (below 0x20, and DEL) written as a visible escape "\xHH", so
// that a text quoted from a server can neither forge a log line nor move a terminal's cursor.
std::string visibleControls(std::string_view s);

}  // namespace quenvar
