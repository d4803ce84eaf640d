// Feeds arbitrary bytes to the three naming functions and aborts when a name could escape its
// folder or is not a plain file name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transfer/naming.hpp"

namespace {

bool safe(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!safe(quenvar::sanitizeName(input))) std::abort();
  if (!safe(quenvar::fileNameFromURL(input))) std::abort();
  std::string header = quenvar::fileNameFromHeader(input);
  if (!header.empty() && !safe(header)) std::abort();
  return 0;
}
