#pragma once
// What the Windows half of the platform layer shares: UTF-8 and UTF-16 text, long paths, the
// command-line rules of CommandLineToArgvW, and child processes. Included by *_win.cpp and the
// Windows tests only.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/peer.hpp"

namespace quenvar::win {

// The class of the hidden window that hears quit requests (onQuitSignal).
inline constexpr wchar_t kQuitWindowClass[] = L"QuenvarQuit";

// UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view utf16);

// The form of a UTF-8 path that the wide file functions take: separators turned into "\", the
// path made absolute, and the "\\?\" prefix added when it is long enough to need it (a prefixed
// path is never normalised by the system, which is why the rest is done here).
std::wstring longPath(const std::string& path);

// An environment variable as UTF-8; "" when unset.
std::string env(const wchar_t* name);

// One argument quoted so that CommandLineToArgvW (and the C runtime) read it back unchanged.
std::wstring quoteArg(std::wstring_view arg);
// A whole command line: the program name quoted the way the system reads a command line's
// first word (no escapes; it cannot contain a quote), then each argument as quoteArg makes it.
std::wstring commandLine(const std::vector<std::string>& args);

// The text of a system error code, e.g. "The system cannot find the file specified".
std::string errorText(DWORD code);

// The full path of a program found on the executable search path (PATH only, never the current
// folder); ".exe" is added to a name without an extension. "" when not found. A name with a
// folder is returned as it is.
std::wstring findProgram(const std::string& name);

// Whether process `pid` runs as this process's user (its token's user SID); `error` says why when
// unknown. Process 0 is none (a closed connection's), so another user's.
PeerOwner processOwner(DWORD pid, std::string& error);

struct ChildOptions {
  bool hidden = true;  // SW_HIDE and CREATE_NO_WINDOW: no console or window flashes up
  // Used verbatim instead of the quoted arguments when set (Explorer parses its own).
  std::optional<std::wstring> rawCommandLine;
  // Standard error goes where standard output goes, instead of to NUL.
  bool errorsToOutput = false;
  // Variables added to (or replacing those of) the program's own environment.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Starts `args[0]` (a full path, or a name found with findProgram) with the other arguments;
// standard input and error go to NUL, standard output to `output` when given. The process
// handle, or nullptr when it could not be started.
HANDLE startChild(const std::vector<std::string>& args, const ChildOptions& options,
                  HANDLE output = nullptr);

// Starts a child and lets it run on its own.
bool startDetached(const std::vector<std::string>& args, const ChildOptions& options);
// Starts a child and waits for it to end; its result is not examined.
void runAndWait(const std::vector<std::string>& args, const ChildOptions& options);

struct Captured {
  bool started = false;
  long long status = -1;  // the exit code; -1 when it did not end in time
  std::string output;
};

// Runs a child with standard output on a pipe and collects at most `cap` bytes of it (the rest
// is read and dropped so the child never blocks). A child still running after `limit` is ended.
Captured runCapture(const std::vector<std::string>& args, const ChildOptions& options, size_t cap,
                    std::chrono::milliseconds limit);

}  // namespace quenvar::win
