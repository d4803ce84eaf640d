#pragma once
// Text fit for the log: addresses inside it lose what may carry a secret.

#include <string>
#include <string_view>

namespace quenvar {

// `text` with every URL-like part ("scheme://...", up to white space or a quote) stripped of
// its user info ("user:password@"), its query string and its fragment.
std::string redactURLs(std::string_view text);

}  // namespace quenvar
