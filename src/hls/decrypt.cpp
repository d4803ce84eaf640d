#include "hls/decrypt.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace quenvar {

namespace {

constexpr size_t kBlock = 16;

Error badSegment() {
  return Error::fatal("bad encrypted segment");
}

}  // namespace

struct CBCDecrypter::Impl {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string held;  // the last plain block seen: it may end in padding
  size_t total = 0;  // encrypted bytes fed
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

CBCDecrypter::CBCDecrypter() : impl_(std::make_unique<Impl>()) {}
CBCDecrypter::~CBCDecrypter() = default;

Error CBCDecrypter::start(std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cbc();
      break;
    case 24:
      cipher = EVP_aes_192_cbc();
      break;
    case 32:
      cipher = EVP_aes_256_cbc();
      break;
    default:
      return Error::fatal("aes: invalid key size " + std::to_string(key.size()));
  }
  if (iv.size() != kBlock) return badSegment();
  impl_->held.clear();
  impl_->total = 0;
  if (!impl_->ctx ||
      EVP_DecryptInit_ex(impl_->ctx, cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(impl_->ctx, 0) != 1) {
    return Error::fatal("aes: cannot start the cipher");
  }
  return Error();
}

void CBCDecrypter::update(const char* data, size_t n, std::string& out) {
  Impl& s = *impl_;
  s.total += n;
  const size_t from = out.size();
  out += s.held;
  const size_t plainAt = out.size();
  out.resize(plainAt + n + kBlock);
  int written = 0;
  // Whole blocks come out; a partial one waits inside the cipher for the next piece.
  EVP_DecryptUpdate(s.ctx, reinterpret_cast<unsigned char*>(out.data() + plainAt), &written,
                    reinterpret_cast<const unsigned char*>(data), static_cast<int>(n));
  out.resize(plainAt + static_cast<size_t>(written));
  const size_t keep = std::min(kBlock, out.size() - from);
  s.held.assign(out, out.size() - keep, keep);
  out.resize(out.size() - keep);
}

Error CBCDecrypter::finish(std::string& out) {
  Impl& s = *impl_;
  if (s.total % kBlock != 0) return badSegment();
  if (!s.held.empty()) {
    const size_t p = static_cast<unsigned char>(s.held.back());
    if (p >= 1 && p <= kBlock && p <= s.held.size()) s.held.resize(s.held.size() - p);
  }
  out += s.held;
  s.held.clear();
  return Error();
}

Error decryptCBC(std::string& data, std::string_view key, std::string_view iv) {
  CBCDecrypter dec;
  if (Error err = dec.start(key, iv)) return err;
  if (data.size() % kBlock != 0) return badSegment();
  std::string plain;
  plain.reserve(data.size());
  for (size_t at = 0; at < data.size(); at += 1 << 20) {
    dec.update(data.data() + at, std::min<size_t>(1 << 20, data.size() - at), plain);
  }
  if (Error err = dec.finish(plain)) return err;
  data = std::move(plain);
  return Error();
}

}  // namespace quenvar
