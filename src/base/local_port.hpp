#pragma once
// The loopback port where the program serves its page and API. The application listens on it;
// the network layer keeps every outgoing request away from it.

#include <cstdint>

namespace quenvar {

inline constexpr uint16_t kPort = 6874;

}  // namespace quenvar
