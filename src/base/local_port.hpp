#pragma once
// The loopback port where the program serves its page and API. The application listens on it;
// the network layer keeps every outgoing request away from it.

#include <cstdint>

namespace quenvar {

inline constexpr uint16_t kPort = 6874;
// The page, as the window and the terminal name it.
inline constexpr const char* kPageAddress = "http://127.0.0.1:6874/";

}  // namespace quenvar
