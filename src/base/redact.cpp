/*
 * Walks the text from one "://" to the next and copies it piece by piece, leaving out the user
 * info, query and fragment of each address. `copied` marks what is already out, `from` where the
 * search goes on.
 */
#include "base/redact.hpp"

#include <algorithm>
#include <cctype>

namespace quenvar {

namespace {

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool endsAddress(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'';
}

}  // namespace

std::string redactURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text before this index is in `out`
  size_t from = 0;
  while (true) {
    const size_t sep = text.find("://", from);
    if (sep == std::string_view::npos) break;
    size_t schemeStart = sep;
    while (schemeStart > copied && isSchemeChar(text[schemeStart - 1])) --schemeStart;
    // With no scheme before it the separator is plain text: only the search moves on, and a later
    // append copies it.
    if (schemeStart == sep) {
      from = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size() && !endsAddress(text[end])) ++end;
    const std::string_view rest = text.substr(sep + 3, end - sep - 3);
    const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    // The last '@' before the path counts, so "u:p@x@host/a?k=1" leaves "host/a".
    const size_t at = rest.substr(0, authorityEnd).rfind('@');
    const size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
    const size_t pathEnd = std::min(rest.find_first_of("?#", authorityEnd), rest.size());

    out.append(text.substr(copied, sep + 3 - copied));
    out.append(rest.substr(hostStart, pathEnd - hostStart));
    copied = from = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace quenvar
