// Child processes: found on PATH, started with CreateProcessW and separately quoted arguments,
// handed exactly the handles they need.

#include <algorithm>
#include <memory>

#include "platform/win32.hpp"

namespace quenvar::win {

namespace {

bool isAbsolute(std::wstring_view p) {
  return p.starts_with(L"\\\\") ||
         (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/'));
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring_view nameOf(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));  // "=C:=C:\x" names the drive "=C:"
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with `changes` applied, as a block for CreateProcessW: entries
// sorted by name ignoring case, each ended by a NUL, the block by one more.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> names;
  for (const auto& [name, value] : changes) names.push_back(widen(name));
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      const bool replaced = std::any_of(names.begin(), names.end(), [&](const std::wstring& n) {
        return sameName(nameOf(entry), n);
      });
      if (!replaced) entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : changes) entries.push_back(widen(name) + L"=" + widen(value));
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view na = nameOf(a), nb = nameOf(b);
    return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

struct HandleCloser {
  void operator()(void* h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct AttributeListDeleter {
  void operator()(PPROC_THREAD_ATTRIBUTE_LIST list) const {
    DeleteProcThreadAttributeList(list);
    delete[] reinterpret_cast<char*>(list);
  }
};

}  // namespace

std::wstring findProgram(const std::string& name) {
  std::wstring file = widen(name);
  if (file.find_first_of(L"\\/:") != std::wstring::npos) return file;
  if (file.find(L'.') == std::wstring::npos) file += L".exe";
  const std::wstring path = widen(env(L"PATH"));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    // A relative entry would resolve against the current folder, where anything may lie.
    if (dir.empty() || !isAbsolute(dir)) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    if (isFile(dir + file)) return dir + file;
  }
  return L"";
}

HANDLE startChild(const std::vector<std::string>& args, const ChildOptions& options,
                  HANDLE output) {
  if (args.empty()) return nullptr;
  const std::wstring program = findProgram(args[0]);
  if (program.empty()) return nullptr;
  std::wstring line = options.rawCommandLine ? *options.rawCommandLine : commandLine(args);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, OPEN_EXISTING, 0, nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) return nullptr;
  // Only these handles pass to the child, so a pipe that another thread is setting up for its
  // own child at the same moment never leaks into this one and keeps it open.
  HANDLE handles[2] = {nul.get(), output};
  const DWORD handleCount = output ? 2 : 1;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> attributes;
  {
    auto* list = reinterpret_cast<PPROC_THREAD_ATTRIBUTE_LIST>(new char[size]);
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      delete[] reinterpret_cast<char*>(list);
      return nullptr;
    }
    attributes.reset(list);
  }
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 handleCount * sizeof(HANDLE), nullptr, nullptr)) {
    return nullptr;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = output ? output : nul.get();
  si.StartupInfo.hStdError = output && options.errorsToOutput ? output : nul.get();
  si.lpAttributeList = attributes.get();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (options.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  std::wstring environment;
  if (!options.environment.empty()) environment = environmentBlock(options.environment);

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                      environment.empty() ? nullptr : environment.data(), nullptr, &si.StartupInfo,
                      &pi)) {
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

bool startDetached(const std::vector<std::string>& args, const ChildOptions& options) {
  HANDLE process = startChild(args, options);
  if (!process) return false;
  CloseHandle(process);
  return true;
}

void runAndWait(const std::vector<std::string>& args, const ChildOptions& options) {
  if (HANDLE process = startChild(args, options)) {
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
  }
}

Captured runCapture(const std::vector<std::string>& args, const ChildOptions& options, size_t cap,
                    std::chrono::milliseconds limit) {
  Captured result;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  // A buffer large enough for the usual output, so the child rarely waits for a read.
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) return result;
  Handle reader(readEnd);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  Handle process(startChild(args, options, writeEnd));
  CloseHandle(writeEnd);
  if (!process) return result;
  result.started = true;

  // Anonymous pipes cannot be waited on with a time limit: the pipe is polled while the
  // process handle is waited on, and what is left is drained once the child has ended (a
  // grandchild that inherited the pipe never holds the caller up).
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  char buf[16384];
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available > 0) {
      DWORD n = 0;
      if (!ReadFile(readEnd, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr)) break;
      const size_t room = cap - std::min(cap, result.output.size());
      result.output.append(buf, std::min<size_t>(room, n));
      continue;
    }
    if (ended) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      return result;
    }
    const DWORD wait = static_cast<DWORD>(std::min<long long>(left.count(), 20));
    ended = WaitForSingleObject(process.get(), wait) == WAIT_OBJECT_0;
  }
  if (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<long long>(
                                               left.count(), 0))) != WAIT_OBJECT_0) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      return result;
    }
  }
  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) result.status = code;
  return result;
}

}  // namespace quenvar::win
