/*
 * Retries a caller-supplied connection lookup, sleeping on the calling thread between looks.
 */
#include "platform/peer.hpp"

#include <thread>

namespace quenvar {

PeerOwner lookUntilListed(const PeerLook& look, int attempts, std::chrono::milliseconds pause,
                          std::string& error) {
  for (int attempt = 1;; ++attempt) {
    bool listed = true;
    // Otherwise the message of a missed look could survive a later successful one.
    error.clear();
    const PeerOwner owner = look(error, listed);
    if (listed || attempt >= attempts) return owner;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace quenvar
