/*
 * Builds encrypted test data and runs external programs for tests. The encryption, IV and hex
 * helpers are pure string functions that keep no state, and the IV helper's 16 bytes fit the
 * encryption's IV argument. The tool runner starts a child process through a small shell script
 * that redirects its output to two files, waits, and reads those files back.
 */
#include "support/hls_streams.hpp"

#include <openssl/evp.h>
#include <signal.h>

#include <atomic>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace quenvar::test {

std::string aesEncrypt(const std::string& plain, const std::string& key, const std::string& iv) {
  // A key of any length other than 32 or 24 bytes selects AES-128.
  const EVP_CIPHER* cipher = key.size() == 32   ? EVP_aes_256_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                                                : EVP_aes_128_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // Padding adds 1 to 16 bytes, so 32 spare bytes are enough. For 20 bytes of input, the update
  // writes 16, the final call writes 16 more at offset n, and the result is cut to 32.
  std::string out(plain.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::string sequenceIV(uint64_t number) {
  std::string iv(16, '\0');
  // Fills from the last byte backwards: 258 (0x0102) puts 2 in iv[15] and 1 in iv[14]. The first
  // eight bytes stay zero.
  for (int b = 0; b < 8; ++b) iv[15 - b] = static_cast<char>(number >> (8 * b));
  return iv;
}

std::string hexOf(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a signed byte above 127 would give a negative index into digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

ToolRun runTool(const std::vector<std::string>& argv, const std::string& scratch,
                std::chrono::seconds limit) {
  // The counter gives each call its own pair of output files, so calls sharing one scratch folder,
  // even from several threads, do not overwrite each other.
  static std::atomic<int> serial{0};
  const std::string base = scratch + "/tool-" + std::to_string(serial.fetch_add(1));
  // The arguments reach the script as positional parameters, so spaces and quotes in them are not
  // parsed. The exec replaces the shell with the tool, so killing the child's PID hits the tool
  // itself.
  std::vector<std::string> shell{
      "/bin/sh", "-c",          "o=$1; e=$2; shift 2; exec \"$@\" >\"$o\" 2>\"$e\"",
      "sh",      base + ".out", base + ".err"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  ToolRun run;
  ChildProcess child(shell);
  if (auto status = child.waitExit(limit)) run.status = *status;
  // After a timeout the tool is still running here, so this is the output so far; it is killed
  // when child goes out of scope.
  run.out = readText(base + ".out");
  run.err = readText(base + ".err");
  return run;
}

}  // namespace quenvar::test
