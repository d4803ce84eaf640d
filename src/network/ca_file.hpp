#pragma once
// The user's own CA file: certificates in PEM form that TLS trusts beside the system's store.

#include <string>

#include "base/error.hpp"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace quenvar {

// Adds every certificate of the PEM file `path` to `store`. The file is read on each call, so a
// file the user fixes counts from the next connection on. A file that cannot be read or holds
// no PEM certificate is a fatal error that names it; nothing is added then.
Error addCAFile(x509_store_st* store, const std::string& path);

}  // namespace quenvar
