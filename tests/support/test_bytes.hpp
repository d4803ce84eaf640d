#pragma once
// Test contents: reproducible random bytes, and the hexadecimal digests the program compares.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quenvar::test {

// `n` bytes drawn from a generator seeded with `seed`: the same for the same arguments.
std::string randomBytes(size_t n, uint64_t seed);

// The lower-case hexadecimal digest of `data` with `md` (EVP_sha256() and the like).
std::string hexDigest(const EVP_MD* md, const std::string& data);

inline std::string sha256Hex(const std::string& data) {
  return hexDigest(EVP_sha256(), data);
}

}  // namespace quenvar::test
