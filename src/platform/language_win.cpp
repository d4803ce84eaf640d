#include "platform/win32.hpp"  // <windows.h> first: the other system headers need it

#include "platform/language.hpp"

namespace quenvar {

std::string systemLanguage() {
  return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_PERSIAN ? "fa" : "en";
}

}  // namespace quenvar
