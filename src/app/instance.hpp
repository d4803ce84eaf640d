#pragma once
// Talking to the instance that already serves the local address: replace it when it is
// another build, or hand this launch's work over to it. Every connection first makes sure that
// the process holding the address belongs to this user: the token, the links and their
// passwords go to no one else.

#include <string>
#include <vector>

namespace quenvar {

// The base address of the running instance; tests point it elsewhere.
inline constexpr const char* kInstanceAddress = "http://127.0.0.1:6874";

// What the connections of this launch found out about the process that holds the address.
struct AddressHolder {
  // Set when a connection found another user's process there, or one whose user could not be
  // told; that connection was closed before anything was sent, and nothing more is sent.
  bool foreign = false;
  std::string why;  // the lookup's error when the user could not be told
};

// Asks the running instance for its build; when it differs from ours, asks it to quit and
// returns true, with that build in `*oldBuild` when given.
bool replaceStale(const std::string& token, AddressHolder& holder,
                  const std::string& base = kInstanceAddress, std::string* oldBuild = nullptr);

// Asks the running instance to quit; false unless it agreed, with the reason in `*error` when
// given.
bool askToQuit(const std::string& token, AddressHolder& holder,
               const std::string& base = kInstanceAddress, std::string* error = nullptr);

// Posts the links to the running instance's first queue and, unless `background`, asks it to
// open its window. Failures are written to standard error; true when every post arrived.
bool handOver(const std::string& token, const std::vector<std::string>& links, bool background,
              AddressHolder& holder, const std::string& base = kInstanceAddress);

}  // namespace quenvar
