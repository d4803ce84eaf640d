#include "base/redact.hpp"

namespace quenvar {

std::string redactURLs(std::string_view text) {
  return std::string(text);
}

}  // namespace quenvar
