// Checks a prefix of cross-built libraries from inside a Windows program: libcurl's build,
// an RE2 pattern, the OpenSSL algorithms the program uses, and one HTTPS fetch.
//   smoke.exe URL cafile=PATH   trusts only PATH
//   smoke.exe URL native        trusts only the Windows root store (CURLSSLOPT_NATIVE_CA)
//   smoke.exe URL none          trusts nothing: the fetch must fail verification
// A third argument names a proxy to fetch through (socks5h://127.0.0.1:1080).
// Exits 0 when every check holds.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

bool check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  return ok;
}

bool reportCurl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("curl %s, TLS %s, zlib %s\nfeatures:", info->version,
              info->ssl_version ? info->ssl_version : "none",
              info->libz_version ? info->libz_version : "none");
  // A null pointer ends the list. The list pointer itself is tested too, so a library that offers
  // none prints nothing here.
  for (const char* const* f = info->feature_names; f && *f; ++f) {
    std::printf(" %s", *f);
  }
  std::printf("\nprotocols:");
  for (const char* const* p = info->protocols; *p; ++p) {
    std::printf(" %s", *p);
  }
  std::printf("\n");
  // A null ssl_version means a build without TLS. It is tested first because a string_view must
  // not be built from null.
  bool ok = check(info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL/"),
                  "TLS is OpenSSL");
  ok &= check(!info->libz_version && !(info->features & CURL_VERSION_LIBZ), "no zlib");
  ok &= check((info->features & CURL_VERSION_HTTPS_PROXY) && (info->features & CURL_VERSION_SSL),
              "HTTPS and HTTPS proxies");
  return ok;
}

bool checkUrlApi() {
  CURLU* url = curl_url();
  // The flag makes the parser accept schemes libcurl has no support for, so this tests parsing
  // alone. If the call fails, scheme stays null, the && chain below never reads it, and curl_free
  // accepts null.
  bool ok = curl_url_set(url, CURLUPART_URL, "socks5h://user@127.0.0.1:1080",
                         CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* scheme = nullptr;
  ok = ok && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       std::string_view(scheme) == "socks5h";
  curl_free(scheme);
  curl_url_cleanup(url);
  return check(ok, "curl_url parses a SOCKS proxy address");
}

bool checkRe2() {
  RE2 pattern(R"((\w+)\.part(\d+)\.rar)");
  std::string name;
  int part = 0;
  // FullMatch must cover the whole name: the first group gives "movie" and RE2 converts the
  // second, "12", to an int. In the other text only the leading Ü is an uppercase letter, and it
  // is not ASCII, so that match needs the Unicode classes.
  return check(pattern.ok() && RE2::FullMatch("movie.part12.rar", pattern, &name, &part) &&
                   name == "movie" && part == 12 && RE2::PartialMatch("Ünïcödé", R"(\p{Lu})"),
               "RE2 matches, Unicode classes included");
}

bool checkSha256() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The EVP calls return 1 on success, and the chain stops at the first failure. If the final step
  // is not reached, length stays 0 and hex comes out empty.
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) && EVP_DigestUpdate(ctx, "abc", 3) &&
            EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char byte[3];
    // Two hex digits and the terminator fill the three bytes. The 32-byte digest becomes 64
    // digits.
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return check(ok && hex == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
               "SHA-256 through EVP");
}

// The algorithms the program uses outside TLS are in the slimmed OpenSSL.
bool checkAlgorithms() {
  bool ok = true;
  for (const char* name : {"MD5", "SHA1", "SHA256"}) {
    // A fetch looks the algorithm up in the loaded providers and returns null when none has it, so
    // this notices one left out of the build. The free functions accept null.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    ok &= md != nullptr;
    EVP_MD_free(md);
  }
  for (const char* name : {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "AES-256-GCM"}) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    ok &= cipher != nullptr;
    EVP_CIPHER_free(cipher);
  }
  return check(ok, "MD5, SHA-1, AES-CBC and AES-GCM are there");
}

// libcurl takes any return value other than the number of bytes it passed as a write error and
// aborts the transfer, so the full product is returned.
size_t collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The trust word sets both the certificate source and the expected outcome. Any word other than
// "native" or a "cafile=" prefix takes the last branch, where a successful fetch counts as a
// failed check.
bool checkFetch(const char* target, std::string_view trust, const char* proxy) {
  CURL* easy = curl_easy_init();
  std::string body;
  // Starts empty so that error[0] later tells whether libcurl wrote a message; otherwise the
  // generic text for the result code is printed.
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy, CURLOPT_URL, target);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
  bool expectOk = true;
  if (trust.starts_with("cafile=")) {
    // The seven characters of "cafile=" are cut off. The copy supplies the terminator that a
    // string_view does not promise, and libcurl keeps its own copy of the option, so file may end
    // with this block.
    std::string file(trust.substr(7));
    curl_easy_setopt(easy, CURLOPT_CAINFO, file.c_str());
  } else if (trust == "native") {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    CURLcode set = curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NATIVE_CA});
    if (!check(set == CURLE_OK, "CURLSSLOPT_NATIVE_CA accepted")) {
      curl_easy_cleanup(easy);
      return false;
    }
  } else {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    expectOk = false;
  }
  CURLcode result = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  std::printf("fetch %s (%.*s%s%s): %d %s, HTTP %ld, %zu bytes\n", target,
              static_cast<int>(trust.size()), trust.data(), *proxy ? ", through " : "", proxy,
              result, error[0] ? error : curl_easy_strerror(result), status, body.size());
  if (expectOk) {
    // CURLE_OK alone is not enough: an HTTP 404 also completes the transfer without a libcurl
    // error.
    return check(result == CURLE_OK && status == 200 && !body.empty(), "HTTPS fetch");
  }
  // Only a certificate verification failure passes. A timeout or a refused connection would not
  // show that trust was judged.
  return check(result == CURLE_PEER_FAILED_VERIFICATION, "an untrusted server is refused");
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bool ok = reportCurl();
  // With &= the right-hand call runs even when ok is already false, so one run reports on every
  // check.
  ok &= checkUrlApi();
  ok &= checkRe2();
  ok &= checkSha256();
  ok &= checkAlgorithms();
  // With any other number of arguments the fetch is skipped and the exit code rests on the offline
  // checks.
  if (argc == 3 || argc == 4) {
    ok &= checkFetch(argv[1], argv[2], argc == 4 ? argv[3] : "");
  }
  curl_global_cleanup();
  std::printf("%s\n", ok ? "smoke: all checks passed" : "smoke: some checks FAILED");
  return ok ? 0 : 1;
}
