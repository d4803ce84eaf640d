#pragma once
// The one interface to the operating system and the desktop. desktop_posix.cpp and
// secret_posix.cpp implement it on Linux, desktop_win.cpp, quit_win.cpp and secret_win.cpp on
// Windows; every other module reaches the system only here.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvar {

// The per-user configuration folder ("Dravik" under the platform's config location), created
// with its parents when missing; a failure to create it is ignored. On POSIX systems only its
// owner may enter it (0700): wider bits found at start are narrowed.
std::string configDir();

// The user's Downloads folder.
std::string downloadsDir();

// The folder that holds the running program's executable; "" when it cannot be told.
std::string programDir();

// `n` characters from "a-z0-9", drawn from the operating system's random source.
std::string randID(size_t n);
// Fills `out` from the operating system's random source.
void randomBytes(uint8_t* out, size_t n);

// Protects a secret for storage in a file of the configuration folder `dir`. The result carries
// a prefix, so plain values of older files are told apart. Empty stays empty. When protection is
// impossible the result is empty: a secret is never stored in the clear.
std::string protectSecret(const std::string& dir, std::string_view plain);
// Reverses protectSecret. A value without the prefix is a plain value of an older file and is
// returned as it is; a protected value that cannot be unprotected yields "".
std::string unprotectSecret(const std::string& dir, std::string_view stored);

// The key of a configuration folder, read once for a batch of values (a whole list), so that
// many secrets cost one read of the key file. Keep it only for that batch: the key file may be
// replaced between batches. (Windows protects with the user's account and keeps no key file.)
class SecretKeyring {
 public:
  explicit SecretKeyring(std::string dir);
  std::string protect(std::string_view plain);     // as protectSecret
  std::string unprotect(std::string_view stored);  // as unprotectSecret

 private:
  std::string dir_;
  std::optional<std::array<uint8_t, 32>> key_;
  bool keyRead_ = false;
};

// Writes `data` to `path` + ".tmp" (created or truncated with permission bits `mode`, which
// Windows leaves to the folder's access rules), flushes it to disk and renames it over `path`.
// False when the temporary file could not be written; the old file is then untouched. A failed
// rename is ignored (the temporary file stays).
bool writeFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Reads a whole file; false when it cannot be read.
bool readFile(const std::string& path, std::string& out);

// Opens a C stream on `path` with std::fopen's `mode` ("r", "w", "a", "b" and "+" allowed), kept
// from child processes. A file it creates gets the permission bits `perms`; an existing one that
// it writes loses the bits that `perms` lacks. Windows leaves both to the folder's access rules.
// Null when the file cannot be opened.
std::FILE* openStream(const std::string& path, const char* mode, unsigned perms);

// Keeps an open socket or file descriptor of this process from the programs it starts, for
// those that the libraries open without saying so. Windows children receive only the handles
// named for them, so there nothing needs doing.
void keepFromChildren(int64_t handle);

// Sets the access and modification times of `path` to `unixSeconds`; false on failure.
bool setFileTimes(const std::string& path, int64_t unixSeconds);

// Opens `url` in a chromeless browser window sized to the screen; returns at once. The
// browser's standard output and error are appended to the file `outputPath`, or dropped when
// that is "" or cannot be opened: they never reach the terminal the program was started from.
// When the browser ends with a failure within a few seconds of its start, `onEarlyFailure` is
// called on a thread of its own. (Windows browsers write to no console and are not watched.)
void launchUI(const std::string& url, const std::string& outputPath = "",
              std::function<void()> onEarlyFailure = {});
// True when the process runs as the system's administrator (root), for whom Chromium-family
// browsers refuse to start with their sandbox. Always false on Windows.
bool runsAsRoot();
// The screen's size in pixels; 0 × 0 when no display can be asked.
std::pair<int, int> screenSize();
// The clipboard's text, at most 8192 UTF-16 units of it; "" when there is none.
std::string clipboardText();
// Shows a folder chooser starting at `start` (when not empty) and waits for it; the chosen
// folder, or "" when cancelled or no chooser could be shown.
std::string pickFolder(const std::string& start);

// Opens a file or folder with the desktop's program for it; returns at once.
void openPath(const std::string& path);
// Shows a file in its folder; returns at once.
void revealFile(const std::string& path);

// The machine's power: suspend now; shut down in one minute with a notice to the users; cancel
// a pending shutdown. Each returns when the system's command has ended; failures are ignored.
void platformSleep();
void platformShutdown();
void platformCancelShutdown();

// Outside programs run as hidden child processes: arguments passed separately, never through a
// shell, standard input closed.
// The path of the executable `name` found on the search path; "" when there is none.
std::string findExecutable(const std::string& name);

struct ProgramResult {
  bool started = false;
  int status = -1;     // the exit status; -1 when the program did not exit normally
  std::string output;  // standard output and error together, at most the cap asked for
};

// Runs `args` (args[0] a path, or a name found on the search path) and waits for it to end; a
// program still running after `limit` is killed.
ProgramResult runProgram(const std::vector<std::string>& args, size_t outputCap,
                         std::chrono::milliseconds limit);

// Lets the calling thread, and the threads it starts from now on, yield the processor to the
// rest of the process: transfers are background work, answering the page is not. Windows
// threads do not inherit a priority: there only the calling thread is lowered.
void lowerThreadPriority();

// Routes SIGINT and SIGTERM to `onQuit`, called on a thread of its own; on Windows a console's
// Ctrl+C or close, WM_CLOSE to the program's hidden window ("taskkill" without /f) and the end
// of the session. Call it before starting other threads.
void onQuitSignal(std::function<void()> onQuit);

}  // namespace quenvar
