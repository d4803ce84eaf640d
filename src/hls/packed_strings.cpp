#include "hls/packed_strings.hpp"

namespace quenvar {

void PackedStrings::push(std::string_view s) {
  if (count_ % kStride == 0) starts_.push_back(bytes_.size());
  bytes_.append(s);
  bytes_.push_back('\n');
  ++count_;
}

std::string_view PackedStrings::operator[](size_t i) const {
  size_t at = starts_[i / kStride];
  for (size_t skip = i % kStride; skip > 0; --skip) at = bytes_.find('\n', at) + 1;
  return std::string_view(bytes_).substr(at, bytes_.find('\n', at) - at);
}

}  // namespace quenvar
