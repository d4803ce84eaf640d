#pragma once
// PackedStrings is an append-only list of strings stored back to back in one buffer, for the
// URIs of a media playlist: millions of short strings cost little more than their bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

class PackedStrings {
 public:
  // Makes room for strings of `bytes` bytes in all; the room is not touched before it is used.
  void reserve(size_t bytes) { bytes_.reserve(bytes); }
  // Appends `s`, which holds no line feed.
  void push(std::string_view s);
  size_t size() const { return count_; }
  // String i, 0 <= i < size(); valid until the next push.
  std::string_view operator[](size_t i) const;

 private:
  // Where every kStride-th string starts; the ones between are found by their line feeds.
  static constexpr size_t kStride = 32;
  std::string bytes_;  // each string followed by a line feed
  std::vector<size_t> starts_;
  size_t count_ = 0;
};

}  // namespace quenvar
