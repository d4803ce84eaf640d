#pragma once
// Test names that resolve to 127.0.0.1. Destinations on loopback addresses are always reached
// directly, whatever the proxy, so downloads through a proxy go to these names instead; the
// proxies (and direct connections, for bypassed names) resolve them through /etc/hosts.

namespace quenvar::test {

// A name reached through the proxy in the tests.
inline constexpr const char* kProxiedHost = "files.quenvar.test";
// Names for the bypass rules: one matched by name, one by a suffix, one without a dot.
inline constexpr const char* kNamedHost = "direct.quenvar.test";
inline constexpr const char* kSuffixHost = "a.near.test";
inline constexpr const char* kIntranetHost = "intranet";

// Gives this process, and the programs it starts from now on, a private view of /etc/hosts
// that adds the names above (a mount namespace of its own). Call it before starting threads.
// False when the system does not permit it (it needs root).
bool useTestHosts();

}  // namespace quenvar::test
