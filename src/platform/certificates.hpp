#pragma once
// Where TLS finds the certificates it trusts. On Windows the system's own store (the roots
// Windows keeps current, and any a user or company added) is reached through libcurl's
// CURLSSLOPT_NATIVE_CA; elsewhere OpenSSL's default paths are the system's store.

namespace quenvar {

#ifdef _WIN32
inline constexpr bool kNativeCertificateStore = true;
#else
inline constexpr bool kNativeCertificateStore = false;
#endif

}  // namespace quenvar
