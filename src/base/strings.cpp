/*
 * Works byte by byte, so letter case and white space are ASCII whatever the locale, and the bytes
 * of longer UTF-8 sequences pass the case functions unchanged. The conversions between UTF-8 and
 * UTF-16 report no errors: malformed input becomes U+FFFD and the loop goes on behind it.
 * trimSpace copies nothing; its result points into the caller's text and must not outlive it.
 */
#include "base/strings.hpp"

#include <cstdint>

#include <algorithm>

#include "base/json_scan.hpp"

namespace quenvar {

namespace {
bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of `s`, so a text shorter than the prefix compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size is tested first: for a longer suffix the subtraction would wrap and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string limitUTF16(std::string_view s, size_t units) {
  std::string out;
  size_t used = 0;
  size_t i = 0;
  while (i < s.size() && used < units) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) break;
    // Length and smallest value of the sequence that this lead byte starts.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool formed = len > 0 && i + len <= s.size();
    for (size_t k = 1; formed && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      formed = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest value allowed for each length, indexed by `len`. The bytes C0 AF are well formed
    // but give 0x2F, below the 0x80 that two bytes must reach, so they are refused as overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool valid = formed && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    const size_t need = valid && cp >= 0x10000 ? 2 : 1;
    // A malformed byte is replaced alone; a well-formed sequence of a forbidden value (an
    // encoded surrogate, an overlong form) as a whole. A pair cut by the limit leaves half a
    // surrogate, which is replaced too.
    if (!valid || used + need > units) {
      // U+FFFD in UTF-8. It takes one unit, which the loop condition has left free, so the limit
      // holds.
      out += "\xEF\xBF\xBD";
      used += 1;
      i += formed ? len : 1;
      continue;
    }
    out.append(s.substr(i, len));
    used += need;
    i += len;
  }
  return out;
}

std::wstring widenUTF8(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const size_t n = utf8Length(utf8.substr(i));
    if (n == 0) {
      out += static_cast<wchar_t>(0xFFFD);
      ++i;
      continue;
    }
    static constexpr uint32_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t cp = static_cast<unsigned char>(utf8[i]) & kLeadBits[n];
    for (size_t k = 1; k < n; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    if (cp >= 0x10000) {
      // The 20 bits above 0x10000 are shared out, ten to each surrogate: U+1F600 leaves 0xF600,
      // which gives D83D and DE00.
      out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += n;
  }
  return out;
}

std::string narrowUTF16(std::wstring_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    // wchar_t is wider than 16 bits on some platforms; the cast keeps one UTF-16 unit.
    const uint32_t u = static_cast<uint16_t>(utf16[i]);
    // A high surrogate counts only with a low one right behind it. Otherwise it falls through to
    // the replacement below, and the next unit is looked at on its own.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size()) {
      const uint32_t low = static_cast<uint16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        scan_detail::appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    scan_detail::appendUTF8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

bool hasHeaderBreakingChar(std::string_view s) {
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

std::string visibleControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A line feed comes out as the four characters \x0a. Bytes from 0x80 up stay as they are, so
    // UTF-8 text remains readable.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace quenvar
