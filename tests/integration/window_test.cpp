// The page in a real browser window: the program opens chromium in app mode on a virtual X
// display, sized to that display, and the page's poll reaches the server.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "support/api_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::readText;
namespace fs = std::filesystem;

TEST(Window, ChromiumOpensThePageWhichPollsTheServer) {
  if (test::portAccepts(6874)) GTEST_SKIP() << "port 6874 is taken by another program";
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/Xvfb")) {
    GTEST_SKIP() << "chromium or Xvfb is not installed";
  }
  test::TempHome home;
  // Xvfb picks a free display itself and writes its number to the pipe it inherits.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                     "1366x768x24", "-nolisten", "tcp"});
  ::close(fds[1]);
  std::string display;
  pollfd ready{fds[0], POLLIN, 0};
  char buf[32];
  while (display.find('\n') == std::string::npos && ::poll(&ready, 1, 15000) > 0) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    display.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ASSERT_NE(display.find('\n'), std::string::npos) << "Xvfb did not start";
  display.pop_back();

  // The real browser behind a wrapper that adds what a test run needs: no sandbox (tests may
  // run as root), its own profile, a debugging port to read the page title, and no network
  // beyond loopback. It records its arguments and its PID, which stays chromium's after exec.
  const std::string bin = home.path() + "/bin", profile = home.path() + "/profile";
  fs::create_directories(bin);
  const std::string wrapper = bin + "/chromium";
  test::writeText(wrapper,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > " + home.path() + "/args.txt\n"
                  "echo $$ > " + home.path() + "/browser.pid\n"
                  "exec /usr/bin/chromium --no-sandbox --user-data-dir=" + profile +
                  " --remote-debugging-port=0 --disable-gpu --disable-dev-shm-usage"
                  " --disable-background-networking --disable-component-update --disable-sync"
                  " --no-pings --host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'"
                  " \"$@\" >/dev/null 2>&1\n");
  ::chmod(wrapper.c_str(), 0755);
  const char* path = std::getenv("PATH");
  ChildProcess quenvar({QUENVAR_BINARY},
                       {"HOME=" + home.path(), "XDG_CONFIG_HOME=",
                        "DISPLAY=:" + display,
                        "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")});

  // Whatever happens below, the browser goes with the test.
  struct KillBrowser {
    std::string pidFile;
    ~KillBrowser() {
      std::string pid = readText(pidFile);
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  } killBrowser{home.path() + "/browser.pid"};

  ASSERT_TRUE(test::waitUntil(30s, [&] { return fs::exists(profile + "/DevToolsActivePort"); }))
      << "the browser did not start";
  const std::string args = readText(home.path() + "/args.txt");
  EXPECT_EQ(args,
            "--app=http://127.0.0.1:6874/\n--window-size=1229,651\n--window-position=68,38\n"
            "--disable-features=Translate,TranslateUI\n--no-first-run\n"
            "--no-default-browser-check\n");
  const int port = std::stoi(readText(profile + "/DevToolsActivePort"));
  std::string seen;
  EXPECT_TRUE(test::waitUntil(60s, [&] {
    Json pages = test::rawRequest(static_cast<uint16_t>(port), "GET", "/json/list",
                                  {{"Host", "127.0.0.1:" + std::to_string(port)}})
                     .json();
    seen = pages.dump();
    for (const auto& p : pages) {
      if (p.value("url", "") == "http://127.0.0.1:6874/" && p.value("title", "") == "Quenvar") {
        return true;
      }
    }
    return false;
  })) << "no page showed the state; pages: " << seen;

  quenvar.signal(SIGTERM);
  EXPECT_EQ(quenvar.waitExit(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace quenvar
