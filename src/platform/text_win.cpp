// Text, paths and command lines in the forms the wide Windows functions take.

#include <algorithm>

#include "base/strings.hpp"
#include "platform/win32.hpp"

namespace quenvar::win {

// The conversions are the portable ones, so that text turns out the same on every system.
std::wstring widen(std::string_view utf8) {
  return widenUTF8(utf8);
}

std::string narrow(std::wstring_view utf16) {
  return narrowUTF16(utf16);
}

std::wstring longPath(const std::string& path) {
  std::wstring w = widen(path);
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
  std::replace(w.begin(), w.end(), L'/', L'\\');
  const DWORD need = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (need == 0) return w;
  std::wstring full(need, L'\0');
  const DWORD got = GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return w;
  full.resize(got);
  // 248: below it even a folder name fits the classic limit (MAX_PATH less room for "\8.3").
  if (full.size() < 248) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string env(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(0);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

std::wstring quoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  // Backslashes are literal except before a quote, where each pair stands for one; so a run of
  // them is doubled before an embedded quote and before the closing one.
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == 0) {
      line = L"\"" + widen(args[0]) + L"\"";
    } else {
      line += L' ';
      line += quoteArg(widen(args[i]));
    }
  }
  return line;
}

std::string errorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  }
  std::string out = n > 0 ? narrow(std::wstring_view(text, n)) : "";
  if (text) LocalFree(text);
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "error " + std::to_string(code) : out;
}

}  // namespace quenvar::win
