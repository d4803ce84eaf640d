#include <cstdlib>
#include <string_view>

#include "platform/language.hpp"

namespace quenvar {

std::string systemLanguage() {
  // The variables in the order the C library consults them for messages.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string_view v(value);
    return v.starts_with("fa") && (v.size() == 2 || v[2] == '_' || v[2] == '.' || v[2] == '@')
               ? "fa"
               : "en";
  }
  return "en";
}

}  // namespace quenvar
