#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"

extern char** environ;

namespace quenvar {

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string homeDir() {
  return envOr("HOME", "/");
}

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs, where values look like "$HOME/Downloads".
std::string xdgDownloadDir(const std::string& configHome) {
  std::ifstream in(configHome + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.rfind("$HOME", 0) == 0) value = homeDir() + value.substr(5);
    if (value.empty() || value.front() != '/') return "";
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    // A download folder equal to the home folder means the user switched it off.
    return value == homeDir() ? "" : value;
  }
  return "";
}

std::string configHome() {
  return envOr("XDG_CONFIG_HOME", homeDir() + "/.config");
}

std::string findOnPath(const std::string& name) {
  std::stringstream path(envOr("PATH", "/usr/local/bin:/usr/bin:/bin"));
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Starts a program with separate arguments, no shell and standard input closed; the pid, or
// 0 when it could not be started.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts a program as spawn does; a thread reaps it so that no zombie stays behind.
void spawnDetached(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid != 0) std::thread([pid] { reap(pid); }).detach();
}

// Runs a program as spawn does and waits for it; its result is not examined.
void spawnAndWait(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid != 0) reap(pid);
}

}  // namespace

std::string configDir() {
  std::string dir = configHome() + "/Dravik";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::string downloadsDir() {
  std::string dir = xdgDownloadDir(configHome());
  return dir.empty() ? homeDir() + "/Downloads" : dir;
}

void randomBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no kernel random source: nothing safe can be made
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

std::string randID(size_t n) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes(n, '\0');
  randomBytes(reinterpret_cast<uint8_t*>(bytes.data()), n);
  for (char& c : bytes) c = alphabet[static_cast<unsigned char>(c) % 36];
  return bytes;
}

bool writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);  // an existing temporary file keeps its old bits otherwise
  bool ok = true;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  ::rename(tmp.c_str(), path.c_str());
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(buf).str();
  return true;
}

bool setFileTimes(const std::string& path, int64_t unixSeconds) {
  struct timespec times[2]{};
  times[0].tv_sec = static_cast<time_t>(unixSeconds);
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

void launchUI(const std::string& url) {
  // Without a display size the window keeps its default geometry.
  const int width = 1240, height = 760, left = 40, top = 40;
  for (const char* name : {"microsoft-edge", "google-chrome", "chromium", "brave-browser"}) {
    std::string browser = findOnPath(name);
    if (browser.empty()) continue;
    spawnDetached({browser, "--app=" + url,
                   "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                   "--window-position=" + std::to_string(left) + "," + std::to_string(top),
                   "--disable-features=Translate,TranslateUI", "--no-first-run",
                   "--no-default-browser-check"});
    return;
  }
  spawnDetached({"xdg-open", url});
}

void openPath(const std::string& path) {
  spawnDetached({"xdg-open", path});
}

void revealFile(const std::string& path) {
  openPath(std::filesystem::path(path).parent_path().string());
}

void platformSleep() {
  spawnAndWait({"systemctl", "suspend"});
}

void platformShutdown() {
  spawnAndWait({"shutdown", "-h", "+1", "Quenvar: downloads finished"});
}

void platformCancelShutdown() {
  spawnAndWait({"shutdown", "-c"});
}

void onQuitSignal(std::function<void()> onQuit) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here, the signals stay blocked in every thread started later and reach sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onQuit = std::move(onQuit)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) onQuit();
    }
  }).detach();
}

}  // namespace quenvar
