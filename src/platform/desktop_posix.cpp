#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "platform/desktop.hpp"
#include "platform/process_posix.hpp"
#include "platform/window_geometry.hpp"

extern char** environ;

namespace quenvar {

namespace {

// The power commands only hand a request to the system and end at once.
constexpr auto kPowerLimit = std::chrono::seconds(30);
// A browser that cannot show its window gives up within this time of its start.
constexpr auto kEarlyFailure = std::chrono::seconds(10);

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string homeDir() {
  return envOr("HOME", "/");
}

// Reads XDG_DOWNLOAD_DIR from user-dirs.dirs, where values look like "$HOME/Downloads".
std::string xdgDownloadDir(const std::string& configHome) {
  std::string text;
  if (!readFile(configHome + "/user-dirs.dirs", text)) return "";
  std::istringstream in(text);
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

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded,
// so that the text is safe inside any list syntax.
std::string fileURI(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string configDir() {
  std::string dir = configHome() + "/Dravik";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The list, the log and the key are this user's alone: no one else may look into the folder,
  // also when an earlier run or the user made it wider.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    ::chmod(dir.c_str(), st.st_mode & 0700);
  }
  return dir;
}

std::string downloadsDir() {
  std::string dir = xdgDownloadDir(configHome());
  return dir.empty() ? homeDir() + "/Downloads" : dir;
}

std::string programDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) out = std::move(text);
  return ok;
}

std::FILE* openStream(const std::string& path, const char* mode, unsigned perms) {
  const std::string_view m = mode;
  int flags = O_CLOEXEC;
  if (m.find('+') != std::string_view::npos) {
    flags |= O_RDWR;
  } else {
    flags |= m.front() == 'r' ? O_RDONLY : O_WRONLY;
  }
  if (m.front() == 'w') flags |= O_CREAT | O_TRUNC;
  if (m.front() == 'a') flags |= O_CREAT | O_APPEND;
  const int fd = ::open(path.c_str(), flags, perms);
  if (fd < 0) return nullptr;
  // A file made earlier with wider bits is narrowed when written again.
  struct stat st {};
  if (m.front() != 'r' && ::fstat(fd, &st) == 0 && (st.st_mode & 0777 & ~perms) != 0) {
    ::fchmod(fd, st.st_mode & perms);
  }
  std::FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

void keepFromChildren(int64_t handle) {
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool setFileTimes(const std::string& path, int64_t unixSeconds) {
  struct timespec times[2]{};
  times[0].tv_sec = static_cast<time_t>(unixSeconds);
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

void launchUI(const std::string& url, const std::string& outputPath,
              std::function<void()> onEarlyFailure) {
  const auto [sw, sh] = screenSize();
  const WindowGeometry g = windowGeometry(sw, sh);
  std::vector<std::vector<std::string>> candidates;
  for (const char* name : {"microsoft-edge", "google-chrome", "chromium", "brave-browser"}) {
    std::string browser = findOnPath(name);
    if (browser.empty()) continue;
    candidates.push_back(
        {browser, "--app=" + url,
         "--window-size=" + std::to_string(g.width) + "," + std::to_string(g.height),
         "--window-position=" + std::to_string(g.left) + "," + std::to_string(g.top),
         "--disable-features=Translate,TranslateUI", "--no-first-run",
         "--no-default-browser-check"});
  }
  // With none of them, the desktop's default browser.
  candidates.push_back({"xdg-open", url});

  // The browser's own messages (the desktop bus's complaints, a refusal to run as root) are for
  // the log, not for the terminal the program was started from.
  int out = outputPath.empty() ? -1 : ::open(outputPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (out < 0) out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (const auto& args : candidates) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = spawn(args, out, out >= 0 ? ErrorOutput::withOutput : ErrorOutput::drop);
    if (pid == 0) continue;
    std::thread([pid, started, onEarlyFailure = std::move(onEarlyFailure)] {
      const int status = reap(pid);
      if (status != 0 && std::chrono::steady_clock::now() - started < kEarlyFailure &&
          onEarlyFailure) {
        onEarlyFailure();
      }
    }).detach();
    break;
  }
  if (out >= 0) ::close(out);
}

bool runsAsRoot() {
  return ::geteuid() == 0;
}

std::pair<int, int> screenSize() {
  // libX11 is loaded on first use, so the program runs where it is not installed.
  using OpenFn = void* (*)(const char*);
  using CloseFn = int (*)(void*);
  using ScreenFn = int (*)(void*);
  using SizeFn = int (*)(void*, int);
  struct X11 {
    OpenFn open = nullptr;
    CloseFn close = nullptr;
    ScreenFn screen = nullptr;
    SizeFn width = nullptr, height = nullptr;
  };
  static const X11 x11 = [] {
    X11 x;
    void* lib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (!lib) return x;
    x.open = reinterpret_cast<OpenFn>(::dlsym(lib, "XOpenDisplay"));
    x.close = reinterpret_cast<CloseFn>(::dlsym(lib, "XCloseDisplay"));
    x.screen = reinterpret_cast<ScreenFn>(::dlsym(lib, "XDefaultScreen"));
    x.width = reinterpret_cast<SizeFn>(::dlsym(lib, "XDisplayWidth"));
    x.height = reinterpret_cast<SizeFn>(::dlsym(lib, "XDisplayHeight"));
    return x;
  }();
  if (!x11.open || !x11.close || !x11.screen || !x11.width || !x11.height) return {0, 0};
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return {0, 0};
  void* dpy = x11.open(nullptr);
  if (!dpy) return {0, 0};
  const int screen = x11.screen(dpy);
  std::pair<int, int> size{x11.width(dpy, screen), x11.height(dpy, screen)};
  x11.close(dpy);
  return size;
}

void openPath(const std::string& path) {
  spawnDetached({"xdg-open", path});
}

void revealFile(const std::string& path) {
  // The file manager selects the file when it offers the desktop's ShowItems call; otherwise
  // its folder opens.
  std::thread([path] {
    Captured r = runCapture(
        {"dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
         "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
         "org.freedesktop.FileManager1.ShowItems", "array:string:" + fileURI(path), "string:"},
        4096, std::chrono::seconds(5));
    if (r.status != 0) openPath(std::filesystem::path(path).parent_path().string());
  }).detach();
}

std::string clipboardText() {
  constexpr size_t kUnits = 8192;
  // Enough bytes for 8192 units of any text; the rest is not needed.
  constexpr size_t kBytes = kUnits * 4;
  constexpr auto kLimit = std::chrono::seconds(3);
  std::vector<std::vector<std::string>> tools;
  if (std::getenv("WAYLAND_DISPLAY")) tools.push_back({"wl-paste", "--no-newline"});
  tools.push_back({"xclip", "-selection", "clipboard", "-o"});
  tools.push_back({"xsel", "--clipboard", "--output"});
  for (const auto& tool : tools) {
    if (findOnPath(tool[0]).empty()) continue;
    Captured r = runCapture(tool, kBytes, kLimit);
    if (!r.started) continue;
    return r.status == 0 ? limitUTF16(r.output, kUnits) : "";
  }
  return "";
}

std::string pickFolder(const std::string& start) {
  std::vector<std::string> args;
  if (!findOnPath("zenity").empty()) {
    args = {"zenity", "--file-selection", "--directory", "--title=Quenvar"};
    // A trailing slash makes the chooser open inside the folder rather than at its parent.
    if (!start.empty()) args.push_back("--filename=" + (start.back() == '/' ? start : start + "/"));
  } else if (!findOnPath("kdialog").empty()) {
    // Only an absolute path, so the start folder can never read as an option.
    args = {"kdialog", "--getexistingdirectory", start.rfind('/', 0) == 0 ? start : homeDir()};
  } else {
    return "";
  }
  Captured r = runCapture(args, 1 << 16, std::chrono::hours(24));
  if (r.status != 0) return "";
  std::string_view out = r.output;
  if (out.substr(0, 3) == "\xEF\xBB\xBF") out.remove_prefix(3);
  return std::string(trimSpace(out));
}

void platformSleep() {
  spawnAndWait({"systemctl", "suspend"}, kPowerLimit);
}

void platformShutdown() {
  spawnAndWait({"shutdown", "-h", "+1", "Quenvar: downloads finished"}, kPowerLimit);
}

void platformCancelShutdown() {
  spawnAndWait({"shutdown", "-c"}, kPowerLimit);
}

std::string findExecutable(const std::string& name) {
  return findOnPath(name);
}

ProgramResult runProgram(const std::vector<std::string>& args, size_t outputCap,
                         std::chrono::milliseconds limit) {
  Captured r = runCapture(args, outputCap, limit, ErrorOutput::withOutput);
  return ProgramResult{r.started, r.status, std::move(r.output)};
}

void lowerThreadPriority() {
  // On Linux the nice value belongs to the thread, and new threads inherit it.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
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
