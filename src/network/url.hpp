#pragma once
// URL parsing through libcurl's URL API (RFC 3986).

#include <optional>
#include <string>

namespace quenvar {

struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::string port;    // the scheme's default when none is written
  std::string path;    // percent-decoded
};

// Parses an absolute URL of any scheme; none when it does not parse or has no host.
std::optional<ParsedURL> parseURL(const std::string& url);

// `url` without its user information ("user:password@"). When it had some and `user` and
// `pass` are both empty, they receive its percent-decoded parts; otherwise they are kept.
std::string takeCredentials(const std::string& url, std::string& user, std::string& pass);

// Resolves a reference (a redirect's Location) against `base`; none when it does not parse.
std::optional<std::string> resolveURL(const std::string& base, const std::string& reference);

}  // namespace quenvar
