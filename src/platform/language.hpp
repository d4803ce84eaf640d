#pragma once
// The language of the user's system, for the settings of a first start.

#include <string>

namespace quenvar {

// "fa" when the user's system language is Persian, "en" otherwise.
std::string systemLanguage();

}  // namespace quenvar
