// The build string, which decides whether a running instance is replaced. It sits apart from
// the rest so that a test can link a second program that differs only in it.

#include "api/server.hpp"

#ifndef QUENVAR_BUILD_ID
#define QUENVAR_BUILD_ID "20261031.0901"
#endif

namespace quenvar {

extern const std::string_view kBuild = QUENVAR_BUILD_ID;

}  // namespace quenvar
