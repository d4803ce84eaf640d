#include "network/ca_file.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/desktop.hpp"

namespace quenvar {

namespace {

// Certificate files are small; anything larger is not one.
constexpr size_t kMaxCAFile = 16 << 20;

Error readWhole(const std::string& path, std::string& out) {
  auto unreadable = [&](int err) {
    return Error::fatal("the CA file " + path +
                        " cannot be read: " + std::generic_category().message(err));
  };
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(openStream(path, "rb", 0), &std::fclose);
  if (!f) return unreadable(errno ? errno : ENOENT);
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (out.size() > kMaxCAFile) return unreadable(EFBIG);
    if (n < sizeof buf) break;
  }
  // A folder opens on some systems and fails only at the read.
  if (std::ferror(f.get())) return unreadable(errno ? errno : EIO);
  return Error();
}

}  // namespace

Error addCAFile(x509_store_st* store, const std::string& path) {
  std::string text;
  if (Error err = readWhole(path, text)) return err;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())),
                                                BIO_free);
  using InfoList = std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)>;
  InfoList infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                 [](STACK_OF(X509_INFO) * list) { sk_X509_INFO_pop_free(list, X509_INFO_free); });
  ERR_clear_error();  // the parser's complaints are said below in our words
  std::vector<X509*> certs;
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
      if (X509* cert = sk_X509_INFO_value(infos.get(), i)->x509) certs.push_back(cert);
    }
  }
  if (certs.empty()) {
    return Error::fatal("the CA file " + path + " holds no certificate in PEM form");
  }
  // A certificate the store holds already counts as added.
  for (X509* cert : certs) X509_STORE_add_cert(store, cert);
  ERR_clear_error();
  return Error();
}

}  // namespace quenvar
