#pragma once
// Standard base64 (RFC 4648, with padding) on OpenSSL's encoder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

std::string base64Encode(std::string_view bytes);
// None when `text` is not padded base64.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace quenvar
