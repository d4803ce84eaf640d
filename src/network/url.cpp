/*
 * Splits URLs into parts, cuts logins out of links and resolves references, leaving the URL
 * grammar to libcurl. Each public function fills a CURLU handle of its own, freed on every return
 * path, so calls share no state. Parts are read through getPart, and its caller decides whether a
 * missing one is fatal. Schemes that libcurl itself cannot transfer are accepted as well.
 */
#include "network/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/strings.hpp"

namespace quenvar {

namespace {

using URLHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// On failure `out` keeps its old value, so an optional part such as the port or password simply
// stays empty. libcurl allocates the text, hence the copy followed by curl_free.
bool getPart(CURLU* u, CURLUPart part, std::string& out, unsigned flags) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK) return false;
  out = v;
  curl_free(v);
  return true;
}

}  // namespace

std::optional<ParsedURL> parseURL(const std::string& url) {
  URLHandle u(curl_url(), curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedURL parts;
  if (!getPart(u.get(), CURLUPART_SCHEME, parts.scheme, 0) ||
      !getPart(u.get(), CURLUPART_HOST, parts.host, 0) || parts.host.empty()) {
    return std::nullopt;
  }
  getPart(u.get(), CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  // Decoding fails when the result would hold control bytes, as with "%0A"; the path is then kept
  // in its encoded form.
  if (!getPart(u.get(), CURLUPART_PATH, parts.path, CURLU_URLDECODE)) {
    getPart(u.get(), CURLUPART_PATH, parts.path, 0);
  }
  parts.scheme = toLowerASCII(parts.scheme);
  if (parts.host.size() > 1 && parts.host.front() == '[') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

std::string takeCredentials(const std::string& url, std::string& user, std::string& pass) {
  URLHandle u(curl_url(), curl_url_cleanup);
  std::string linkUser, linkPass;
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      !getPart(u.get(), CURLUPART_USER, linkUser, CURLU_URLDECODE)) {
    return url;
  }
  getPart(u.get(), CURLUPART_PASSWORD, linkPass, CURLU_URLDECODE);
  // The rest of the link stays exactly as written: the user information is cut out of the
  // text rather than the URL rebuilt.
  std::string out = url;
  const size_t from = out.find("://");
  const size_t authority = from == std::string::npos ? std::string::npos : from + 3;
  const size_t end =
      authority == std::string::npos ? std::string::npos : out.find_first_of("/?#", authority);
  const size_t at = authority == std::string::npos
                        ? std::string::npos
                        : out.rfind('@', end == std::string::npos ? out.size() - 1 : end - 1);
  // libcurl found a user but the text search did not, so here libcurl writes the URL anew without
  // the login.
  if (at == std::string::npos || at < authority) {
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    if (!getPart(u.get(), CURLUPART_URL, out, 0)) return url;
  } else {
    out.erase(authority, at + 1 - authority);
  }
  if (user.empty() && pass.empty()) {
    user = std::move(linkUser);
    pass = std::move(linkPass);
  }
  return out;
}

std::optional<std::string> resolveURL(const std::string& base, const std::string& reference) {
  if (!reference.empty() && reference.front() == '#') {
    // A fragment alone keeps the rest of the URL; the URL parser would drop the query here.
    return base.substr(0, base.find('#')) + reference;
  }
  URLHandle u(curl_url(), curl_url_cleanup);
  // The order matters: the second set resolves the reference against the base already in the
  // handle. Only the reference is encoded, so a space in it becomes "%20".
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, reference.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string out;
  if (!getPart(u.get(), CURLUPART_URL, out, 0)) return std::nullopt;
  return out;
}

}  // namespace quenvar
