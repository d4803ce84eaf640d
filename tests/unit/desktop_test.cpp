// The desktop calls on Linux, checked against stand-in programs that record their arguments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "base/strings.hpp"
#include "platform/desktop.hpp"
#include "platform/process_posix.hpp"
#include "platform/window_geometry.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::readText;

// Expected numbers follow a pattern: left centres the window and top sits 20 above centre. For
// 1920x1080, left is (1920 - 1240) / 2 = 340 and top is (1080 - 760) / 2 - 20 = 140; for 1366x768,
// (1366 - 1229) / 2 rounds down to 68.
TEST(WindowGeometry, FitsTheScreen) {
  struct Case {
    int sw, sh, width, height, left, top;
  };
  // A zero in either dimension stands for an unknown screen and gives 1240x760 at 40,40. On
  // 500x300 the window stays at 640x440, larger than the screen, so its position is held at 0,0
  // instead of going negative.
  for (const Case& c : std::vector<Case>{{1920, 1080, 1240, 760, 340, 140},
                                         {1366, 768, 1229, 651, 68, 38},
                                         {1024, 600, 921, 496, 51, 32},
                                         {800, 600, 720, 496, 40, 32},
                                         {0, 0, 1240, 760, 40, 40},
                                         {1920, 0, 1240, 760, 40, 40},
                                         {500, 300, 640, 440, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
    WindowGeometry g = windowGeometry(c.sw, c.sh);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    EXPECT_EQ(g.left, c.left);
    EXPECT_EQ(g.top, c.top);
  }
}

// The limit counts UTF-16 units, not bytes or characters, so a character beyond U+FFFF costs two.
// An encoded surrogate or overlong form becomes one U+FFFD as a whole, while a sequence cut off at
// the end gives one for each of its bytes.
TEST(LimitUTF16, CountsUnitsStopsAtNulAndReplacesBadBytes) {
  const std::string e4 = "\xF0\x9F\x98\x80";  // U+1F600: two units
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    size_t units;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", 2, "ab"},
           {std::string("ab\0cd", 5), 10, "ab"},
           {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", 3, "\xD8\xB3\xD9\x84\xD8\xA7"},  // Persian
           {"a" + e4 + "b", 3, "a" + e4},
           {"a" + e4, 2, "a" + fffd},         // the pair cut in half
           {"\xED\xA0\x80x", 5, fffd + "x"},  // an encoded lone surrogate
           {"\xC0\xAFx", 5, fffd + "x"},      // overlong
           {"\xFFx\xE2\x82", 5, fffd + "x" + fffd + fffd},
       }) {
    EXPECT_EQ(limitUTF16(c.in, c.units), c.want);
  }
  // ASCII takes one byte and one unit per character, so here the limit can be read off as a byte
  // count.
  EXPECT_EQ(limitUTF16(std::string(20000, 'x'), 8192).size(), 8192u);
}

// Puts a folder of stand-in programs first on PATH for the test's length.
class FakePrograms : public ::testing::Test {
 protected:
  FakePrograms() {
    const char* path = std::getenv("PATH");
    // Copied into a string at once, because the pointer from getenv may dangle after the setenv
    // below.
    oldPath = path ? path : "";
    std::filesystem::create_directories(bin());
    ::setenv("PATH", (bin() + ":/usr/bin:/bin").c_str(), 1);
    // With no display to ask, the browser test can count on the fixed geometry 1240,760 at 40,40
    // on any machine.
    oldDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  ~FakePrograms() override {
    ::setenv("PATH", oldPath.c_str(), 1);
    // An empty `oldDisplay` means there was nothing to put back, so DISPLAY then stays unset
    // rather than becoming an empty string.
    if (!oldDisplay.empty()) ::setenv("DISPLAY", oldDisplay.c_str(), 1);
  }

  std::string bin() const { return home.path() + "/bin"; }
  std::string record() const { return home.path() + "/calls.txt"; }

  // A program that records its arguments, one per line after its name, then runs `then`.
  void fake(const std::string& name, const std::string& then = "") {
    const std::string path = bin() + "/" + name;
    // Quoting "$@" keeps an argument with spaces on one line, and the brackets show where it
    // starts and ends. The recording comes before `then`, so the call is on file even if the
    // program hangs, and the exit status of `then` becomes the program's.
    test::writeText(path, "#!/bin/sh\n{ echo \"" + name +
                              "\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> \"" + record() +
                              "\"\n" + then + "\n");
    ::chmod(path.c_str(), 0755);
  }

  std::string calls() const { return readText(record()); }
  // Polls, since a launched program may still be writing its record when the call under test has
  // returned. The whole text must match, so an extra call or argument fails too.
  bool callsBecome(const std::string& want) const {
    return test::eventually([&] { return calls() == want; });
  }

  test::TempHome home;
  std::string oldPath, oldDisplay;
};

TEST_F(FakePrograms, LaunchUIUsesTheFirstBrowserElseTheDefaultHandler) {
  // Only the stand-ins: a real browser of the machine must not be found.
  ::setenv("PATH", bin().c_str(), 1);
  fake("chromium");
  fake("brave-browser");
  fake("xdg-open");
  launchUI("http://127.0.0.1:6874/");
  EXPECT_TRUE(
      callsBecome("chromium\n[--app=http://127.0.0.1:6874/]\n[--window-size=1240,760]\n"
                  "[--window-position=40,40]\n[--disable-features=Translate,TranslateUI]\n"
                  "[--no-first-run]\n[--no-default-browser-check]\n"))
      << calls();

  // With both browsers gone only xdg-open is left, and clearing the record keeps the first launch
  // out of the second comparison.
  std::filesystem::remove(bin() + "/chromium");
  std::filesystem::remove(bin() + "/brave-browser");
  std::filesystem::remove(record());
  launchUI("http://127.0.0.1:6874/");
  EXPECT_TRUE(callsBecome("xdg-open\n[http://127.0.0.1:6874/]\n")) << calls();
}

TEST_F(FakePrograms, OpenAndRevealWithoutAShell) {
  fake("xdg-open");
  // Holds a space, quotes, a semicolon, a command substitution and a comma; a shell anywhere on
  // the way would split or expand it.
  const std::string odd = home.path() + "/a \"b\"; $(x) c,d.bin";
  openPath(odd);
  EXPECT_TRUE(callsBecome("xdg-open\n[" + odd + "]\n")) << calls();

  // Without a file manager that answers, the folder opens.
  std::filesystem::remove(record());
  fake("dbus-send", "exit 1");
  revealFile(odd);
  // Searches instead of comparing the whole record, because the failed dbus-send call is recorded
  // ahead of xdg-open.
  EXPECT_TRUE(test::eventually([&] {
    return calls().find("xdg-open\n[" + home.path() + "]\n") != std::string::npos;
  })) << calls();
  // The comma has to arrive as %2C, since dbus-send separates array elements at commas and would
  // otherwise see two files.
  EXPECT_NE(calls().find("[array:string:file://" + home.path() +
                         "/a%20%22b%22%3B%20%24%28x%29%20c%2Cd.bin]"),
            std::string::npos)
      << calls();

  std::filesystem::remove(record());
  fake("dbus-send");
  revealFile(odd);
  EXPECT_TRUE(test::eventually([&] { return calls().find("dbus-send") == 0; }));
  // That something does not happen can only be checked after giving it time: a wrong fallback to
  // xdg-open would show up in the record by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls().find("xdg-open"), std::string::npos) << calls();
}

TEST_F(FakePrograms, ClipboardTextIsCappedAndASlowToolIsEnded) {
  // Prints 17 + 20000 bytes, all ASCII, so the cap of 8192 units is also 8192 bytes.
  fake("xclip", "printf 'http://a.test/1 x' ; head -c 20000 /dev/zero | tr '\\0' 'y'");
  std::string text = clipboardText();
  EXPECT_EQ(text.size(), 8192u);
  EXPECT_EQ(text.substr(0, 17), "http://a.test/1 x");
  EXPECT_EQ(calls(), "xclip\n[-selection]\n[clipboard]\n[-o]\n");

  fake("xclip", "exit 1");
  EXPECT_EQ(clipboardText(), "");

  // `exec` makes the sleep take over the script's own process. It would last 30 s, so an answer
  // within 10 s shows that the tool was not waited for.
  fake("xclip", "exec sleep 30");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(clipboardText(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST_F(FakePrograms, PickFolderPassesTheStartAsOneArgumentAndCleansTheAnswer) {
  // The octal bytes are a UTF-8 byte order mark; it and the final newline must both be gone from
  // the returned path.
  fake("zenity", "printf '\\357\\273\\277/home/u/My Files\\n'");
  const std::string start = "/tmp/it's \"odd\"; $HOME `x`";
  EXPECT_EQ(pickFolder(start), "/home/u/My Files");
  EXPECT_EQ(calls(),
            "zenity\n[--file-selection]\n[--directory]\n[--title=Quenvar]\n"
            "[--filename=" +
                start + "/]\n");

  std::filesystem::remove(record());
  fake("zenity", "exit 1");  // cancelled
  EXPECT_EQ(pickFolder(""), "");
  // An empty start leaves out --filename altogether instead of passing a bare slash.
  EXPECT_EQ(calls(), "zenity\n[--file-selection]\n[--directory]\n[--title=Quenvar]\n");
}

TEST_F(FakePrograms, PowerCommands) {
  fake("systemctl");
  fake("shutdown");
  platformSleep();
  platformShutdown();
  platformCancelShutdown();
  // Read without polling, so each call has to return only after its program has run; that also
  // fixes the order of the three records.
  EXPECT_EQ(calls(),
            "systemctl\n[suspend]\n"
            "shutdown\n[-h]\n[+1]\n[Quenvar: downloads finished]\n"
            "shutdown\n[-c]\n");
}

// Still a process: not gone, and not a zombie waiting for its parent.
bool running(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself contain spaces or ')', so the state letter is found from
  // the last one: in "123 (sleep) S 1" that is index 10, and the state is at 12.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(FakePrograms, AProgramPastItsDeadlineIsEndedWithWhatItStarted) {
  // It closes its output at once, as does a helper it starts, and both would sleep on.
  const std::string pids = home.path() + "/pids";
  // Both processes write their ids before closing their output, so the end of output says nothing
  // about whether they have ended. `exec` in the subshell makes $! the id of the sleeping helper
  // itself.
  fake("hang", "echo $$ > '" + pids + "'; (exec >&- 2>&-; exec sleep 20) & echo $! >> '" + pids +
                   "'; exec >&- 2>&-; exec sleep 20");
  auto t0 = std::chrono::steady_clock::now();
  ProgramResult r = runProgram({"hang"}, 1024, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, -1);
  std::istringstream started(readText(pids));
  int count = 0;
  for (pid_t pid; started >> pid; ++count) {
    EXPECT_TRUE(test::eventually([&] { return !running(pid); })) << "pid " << pid << " still runs";
  }
  // Guards the loop above: had the script written no ids, nothing would have been checked.
  EXPECT_EQ(count, 2);

  // Commands whose output is not read (the power commands) have a deadline too.
  fake("hang", "exec sleep 20");
  t0 = std::chrono::steady_clock::now();
  spawnAndWait({"hang"}, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(FakePrograms, AProgramInheritsNoDescriptorButItsStandardThree) {
  // Opened the way a library might: without close-on-exec.
  const int leaked = ::open((home.path() + "/leak-marker").c_str(), O_WRONLY | O_CREAT, 0600);
  // A number below 3 would be a standard descriptor, which the program is meant to get.
  ASSERT_GE(leaked, 3);
  // $$ is the script's shell, so the listing shows what that shell inherited and not what ls
  // opened for itself.
  fake("fds", "ls -l /proc/$$/fd");
  ProgramResult r = runProgram({"fds"}, 1 << 16, 10s);
  ::close(leaked);
  EXPECT_EQ(r.status, 0) << r.output;
  // Proves that the listing worked; without it, the missing marker below would also pass on empty
  // output.
  EXPECT_NE(r.output.find(" 2 -> "), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("leak-marker"), std::string::npos) << r.output;
}

TEST(ConfigDir, OnlyItsOwnerMayEnterIt) {
  test::TempHome home;
  home.activate();
  auto mode = [&] {
    struct stat st {};
    // A failed stat yields 0, which matches no expected mode, so a missing folder fails the
    // checks.
    return ::stat(home.configDir().c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  EXPECT_EQ(configDir(), home.configDir());
  EXPECT_EQ(mode(), 0700u) << "a new folder";
  ::chmod(home.configDir().c_str(), 0755);  // as an earlier version made it
  // Called for its side effect: it must tighten a folder that already exists, not just create new
  // ones with the right mode.
  configDir();
  EXPECT_EQ(mode(), 0700u);
}

}  // namespace
}  // namespace quenvar
