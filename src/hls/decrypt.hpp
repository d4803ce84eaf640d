#pragma once
// AES-CBC decryption of HLS segments (AES-128, or AES-192/256 for a longer key), either of a
// whole segment at once or streamed piece by piece as its body arrives.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quenvar {

// Decrypts one segment as its pieces arrive. Padding is removed leniently at the end: when the
// last byte p is 1 to 16 the last p bytes go, whatever they hold. Not thread-safe.
class CBCDecrypter {
 public:
  CBCDecrypter();
  ~CBCDecrypter();
  CBCDecrypter(const CBCDecrypter&) = delete;
  CBCDecrypter& operator=(const CBCDecrypter&) = delete;

  // Starts a segment. Fails for a key that is not 16, 24 or 32 bytes (the cipher's error) and
  // with "bad encrypted segment" for an IV that is not 16 bytes.
  Error start(std::string_view key, std::string_view iv);
  // Decrypts the next piece and appends to `out` every plain byte that is known to be final
  // (all but the last block seen, which may be padding).
  void update(const char* data, size_t n, std::string& out);
  // Ends the segment: appends the last block without its padding. Fails with "bad encrypted
  // segment" when the data's length is not a multiple of 16.
  Error finish(std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decrypts `data` in place: the whole-segment form of CBCDecrypter.
Error decryptCBC(std::string& data, std::string_view key, std::string_view iv);

}  // namespace quenvar
