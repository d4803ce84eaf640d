// Secrets at rest on Windows: the user's data protection (DPAPI), which ties a value to the
// Windows account, so no key file is kept. A protected value is "enc1:" + base64(DPAPI blob),
// the same mark the other platforms use, so a value protected elsewhere is recognised as
// protected and, unreadable here, loads as empty.

#include "platform/win32.hpp"  // <windows.h> first: the other system headers need it

#include <wincrypt.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop.hpp"

namespace quenvar {

namespace {

constexpr std::string_view kPrefix = "enc1:";

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

std::string base64(const BYTE* data, DWORD n) {
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD chars = 0;
  if (!CryptBinaryToStringA(data, n, flags, nullptr, &chars)) return "";
  std::string out(chars, '\0');
  if (!CryptBinaryToStringA(data, n, flags, out.data(), &chars)) return "";
  out.resize(chars);
  return out;
}

std::optional<std::vector<BYTE>> unbase64(std::string_view text) {
  const DWORD flags = CRYPT_STRING_BASE64;
  DWORD n = 0;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), flags, nullptr, &n,
                            nullptr, nullptr)) {
    return std::nullopt;
  }
  std::vector<BYTE> out(n);
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), flags, out.data(), &n,
                            nullptr, nullptr)) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

std::string dpapiProtect(std::string_view plain) {
  if (plain.empty()) return "";
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return "";
  }
  std::unique_ptr<BYTE, LocalFreer> blob(out.pbData);
  const std::string text = base64(out.pbData, out.cbData);
  return text.empty() ? "" : std::string(kPrefix) + text;
}

std::string dpapiUnprotect(std::string_view stored) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return std::string(stored);
  auto blob = unbase64(stored.substr(kPrefix.size()));
  if (!blob || blob->empty()) return "";
  DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    return "";
  }
  std::unique_ptr<BYTE, LocalFreer> plain(out.pbData);
  std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  return text;
}

}  // namespace

// The data protection needs no key of the folder: the keyring only forwards.
SecretKeyring::SecretKeyring(std::string dir) : dir_(std::move(dir)) {}

std::string SecretKeyring::protect(std::string_view plain) {
  return dpapiProtect(plain);
}

std::string SecretKeyring::unprotect(std::string_view stored) {
  return dpapiUnprotect(stored);
}

std::string protectSecret(const std::string& /*dir*/, std::string_view plain) {
  return dpapiProtect(plain);
}

std::string unprotectSecret(const std::string& /*dir*/, std::string_view stored) {
  return dpapiUnprotect(stored);
}

}  // namespace quenvar
