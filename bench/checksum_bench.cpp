// Times verifyChecksum with a SHA-256 digest against sha256sum on the same file of random bytes
// (1 GiB unless a size in MiB is given), read from the page cache. The tools take turns, five
// timed runs each after one untimed run; medians and the speed ratio are reported. Exits 1 when
// our speed is below 80 % of sha256sum's or a run fails.

#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transfer/completion.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr double kTarget = 0.80;
constexpr size_t kChunk = size_t(1) << 20;

// Removes the scratch folder on every exit.
struct Scratch {
  std::string path;
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

bool writeRandomFile(const std::string& path, size_t mib) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<unsigned char> buf(kChunk);
  bool ok = true;
  for (size_t i = 0; ok && i < mib; ++i) {
    ok = RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1 &&
         std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
  }
  return std::fclose(f) == 0 && ok;
}

void readThrough(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  std::vector<char> buf(kChunk);
  while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
  }
  std::fclose(f);
}

// Runs sha256sum on `path` with its output going to `out`; true when it exits with 0.
bool runSha256sum(const std::string& path, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char prog[] = "sha256sum";
  std::string arg = path;
  char* argv[] = {prog, arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <class F>
double seconds(F run, bool& ok) {
  auto start = Clock::now();
  ok = run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  if (mib == 0) {
    std::fprintf(stderr, "usage: checksum_bench [size in MiB]\n");
    return 2;
  }

  Scratch scratch;
  std::string pattern = (fs::temp_directory_path() / "quenvar-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  scratch.path = pattern;
  const std::string file = scratch.path + "/random.bin";
  const std::string digestOut = scratch.path + "/sha256sum.out";

  std::printf("checksum: %zu MiB of random bytes in %s\n", mib, scratch.path.c_str());
  if (!writeRandomFile(file, mib)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  readThrough(file);

  // Untimed first runs; sha256sum's digest is the reference ours must accept.
  if (!runSha256sum(file, digestOut)) {
    std::fprintf(stderr, "sha256sum failed\n");
    return 1;
  }
  std::string digest;
  std::ifstream(digestOut) >> digest;
  const std::string checksum = "sha256:" + digest;
  if (quenvar::Error err = quenvar::verifyChecksum(file, checksum)) {
    std::fprintf(stderr, "verifyChecksum rejects sha256sum's digest: %s\n", err.message().c_str());
    return 1;
  }

  std::vector<double> ours, theirs;
  bool ok = true;
  for (int round = 0; round < kRounds && ok; ++round) {
    bool a = false, b = false;
    ours.push_back(seconds([&] { return !quenvar::verifyChecksum(file, checksum); }, a));
    theirs.push_back(seconds([&] { return runSha256sum(file, "/dev/null"); }, b));
    std::printf("  round %d: verifyChecksum %.3f s, sha256sum %.3f s\n", round + 1, ours.back(),
                theirs.back());
    ok = a && b;
  }
  if (!ok) {
    std::fprintf(stderr, "a timed run failed\n");
    return 1;
  }

  const double oursMed = median(ours), theirsMed = median(theirs);
  const double ratio = theirsMed / oursMed;  // our speed over theirs
  std::printf("verifyChecksum: median %.3f s, %.0f MiB/s\n", oursMed, mib / oursMed);
  std::printf("sha256sum:      median %.3f s, %.0f MiB/s\n", theirsMed, mib / theirsMed);
  std::printf("ratio (ours / sha256sum speed): %.2f, target >= %.2f: %s\n", ratio, kTarget,
              ratio >= kTarget ? "met" : "NOT MET");
  return ratio >= kTarget ? 0 : 1;
}
