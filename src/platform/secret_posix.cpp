// Secrets at rest: AES-256-GCM under a random per-user key kept in the configuration folder
// ("secret.key", mode 0600). A protected value is "enc1:" + base64(nonce | ciphertext | tag).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "platform/desktop.hpp"

namespace quenvar {

namespace {

constexpr std::string_view kPrefix = "enc1:";
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
using Key = std::array<uint8_t, kKeyLen>;

std::string keyPath(const std::string& dir) {
  return dir + "/secret.key";
}

// Reads the key file afresh on every use: a file rewritten in place can keep its inode and, within
// one tick of the file system's clock, its time, so neither tells a replaced key apart.
std::optional<Key> readKey(const std::string& dir) {
  std::string path = keyPath(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* p) { ::close(*p); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(kKeyLen)) return std::nullopt;
  Key key{};
  if (::pread(fd, key.data(), kKeyLen, 0) != static_cast<ssize_t>(kKeyLen)) return std::nullopt;
  return key;
}

// Returns the folder's key, making one when there is none usable. Two processes that race
// here agree on one file: the new key is linked into place only when no key file exists yet.
std::optional<Key> ensureKey(const std::string& dir) {
  if (auto key = readKey(dir)) return key;
  Key fresh{};
  randomBytes(fresh.data(), fresh.size());
  std::string tmp = keyPath(dir) + ".tmp" + randID(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  if (ok && ::link(tmp.c_str(), keyPath(dir).c_str()) != 0) {
    // A key file exists (made by another process, or unusable): a broken one is replaced.
    if (!readKey(dir)) ok = ::rename(tmp.c_str(), keyPath(dir).c_str()) == 0;
  }
  ::unlink(tmp.c_str());
  if (!ok) return std::nullopt;
  return readKey(dir);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string protectWith(const std::optional<Key>& key, std::string_view plain) {
  if (plain.empty() || !key) return "";
  std::vector<uint8_t> out(kNonceLen + plain.size() + kTagLen);
  randomBytes(out.data(), kNonceLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLen, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLen + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen,
                          out.data() + kNonceLen + plain.size()) != 1) {
    return "";
  }
  return std::string(kPrefix) +
         base64Encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::string unprotectWith(const std::optional<Key>& key, std::string_view stored) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return std::string(stored);
  auto blob = base64Decode(stored.substr(kPrefix.size()));
  if (!blob || blob->size() < kNonceLen + kTagLen) return "";
  if (!key) return "";
  size_t textLen = blob->size() - kNonceLen - kTagLen;
  std::string plain(textLen, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  std::array<uint8_t, kTagLen> tag{};
  std::memcpy(tag.data(), blob->data() + kNonceLen + textLen, kTagLen);
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), blob->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        blob->data() + kNonceLen, static_cast<int>(textLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) !=
          1) {
    return "";
  }
  return plain;
}

}  // namespace

SecretKeyring::SecretKeyring(std::string dir) : dir_(std::move(dir)) {}

std::string SecretKeyring::protect(std::string_view plain) {
  if (plain.empty()) return "";
  if (!key_) key_ = ensureKey(dir_);
  return protectWith(key_, plain);
}

std::string SecretKeyring::unprotect(std::string_view stored) {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return std::string(stored);
  if (!keyRead_) {
    key_ = readKey(dir_);
    keyRead_ = true;
  }
  return unprotectWith(key_, stored);
}

std::string protectSecret(const std::string& dir, std::string_view plain) {
  return SecretKeyring(dir).protect(plain);
}

std::string unprotectSecret(const std::string& dir, std::string_view stored) {
  return SecretKeyring(dir).unprotect(stored);
}

}  // namespace quenvar
