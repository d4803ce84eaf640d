// What the binary tells a person: one line on a terminal at start, at a hand-over and at a
// replacement, and dated lines in dravik.log for those, for its stop and for every download
// that fails, never with a secret of the download. The browser that shows the window writes
// to the log, never to the terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/api_client.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::readText;
namespace fs = std::filesystem;

constexpr int kPort = 6874;

// A pseudo-terminal: the child writes to its secondary side, the test reads the primary side.
class Terminal {
 public:
  Terminal() {
    primary_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (primary_ < 0 || ::grantpt(primary_) != 0 || ::unlockpt(primary_) != 0) return;
    secondary_ = ::open(::ptsname(primary_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Terminal() {
    if (secondary_ >= 0) ::close(secondary_);
    if (primary_ >= 0) ::close(primary_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int secondary() const { return secondary_; }

  // Everything written so far (without the terminal's carriage returns), reading until `want`
  // shows up or `limit` passes.
  const std::string& readUntil(const std::string& want, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text_.find(want) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{primary_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(primary_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\r') text_ += buf[i];
      }
    }
    return text_;
  }

 private:
  int primary_ = -1, secondary_ = -1;
  std::string text_;
};

// How often `what` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TerminalAndLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::portAccepts(kPort)) GTEST_SKIP() << "port 6874 is taken by another program";
  }

  // Standard error, and standard output too when `stdoutFd` is given, go to `stderrFd`.
  std::unique_ptr<ChildProcess> run(const std::string& binary, std::vector<std::string> args,
                                    int stderrFd, std::vector<std::string> env = {},
                                    int stdoutFd = -1) {
    args.insert(args.begin(), binary);
    env.insert(env.begin(), {"HOME=" + home.path(), "XDG_CONFIG_HOME="});
    return std::make_unique<ChildProcess>(args, env, stderrFd, stdoutFd);
  }

  void serving(const std::string& build) {
    ASSERT_TRUE(test::waitUntil(15s, [&] {
      if (!test::portAccepts(kPort)) return false;
      auto cfg = parseJSON(readText(home.configDir() + "/config.json"));
      if (!cfg) return false;
      client = test::ApiClient{kPort, (*cfg)["token"].get<std::string>()};
      auto r = client.get("/api/state?ev=2000000000");
      return r.status == 200 && r.json()["build"] == build;
    }));
  }

  // The log's lines without their date and time, which each line must begin with.
  std::vector<std::string> logLines() {
    static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
    std::vector<std::string> lines;
    const std::string text = readText(home.configDir() + "/dravik.log");
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
      lines.push_back(m.size() > 1 ? m[1].str() : line);
      at = end + 1;
    }
    return lines;
  }

  void windowWithBrowserThat(const std::string& end, bool fails);

  test::TempHome home;
  test::ApiClient client;
};

// `want` appear in `lines` in this order, other lines between them allowed.
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t next = 0;
  for (const auto& line : lines) {
    if (next < want.size() && line == want[next]) ++next;
  }
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_EQ(next, want.size()) << "missing from the log: " << want[std::min(next, want.size() - 1)]
                               << "\nthe log:\n"
                               << all;
}

TEST_F(TerminalAndLog, StartHandOverReplacementAndStopAreTold) {
  const std::string page = "http://127.0.0.1:6874/";
  Terminal t1;
  auto first = run(QUENVAR_BINARY, {"--no-ui"}, t1.secondary());
  serving("20261031.0901");
  const std::string startLine =
      "Quenvar 1.0.0 on " + page + " — files go to " + home.path() + "/Downloads\n";
  EXPECT_EQ(t1.readUntil(startLine), startLine);

  // Links to a closed port: they fail at once, which the log records too.
  Terminal t2;
  auto second =
      run(QUENVAR_BINARY, {"--no-ui", "http://127.0.0.1:9/a.bin", "http://127.0.0.1:9/b.bin"},
          t2.secondary());
  EXPECT_EQ(second->waitExit(10s), std::optional<int>(0));
  const std::string handedLine =
      "Quenvar is already running on " + page + ": 2 links handed over\n";
  EXPECT_EQ(t2.readUntil(handedLine), handedLine);
  EXPECT_EQ(client.get("/api/state?ev=2000000000").json()["downloads"].size(), 2u);

  // Not a terminal: nothing is written.
  const std::string quietFile = home.path() + "/stderr.txt";
  const int quiet = ::open(quietFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(quiet, 0);
  auto third = run(QUENVAR_BINARY, {"--no-ui", "http://127.0.0.1:9/c.bin"}, quiet);
  EXPECT_EQ(third->waitExit(10s), std::optional<int>(0));
  ::close(quiet);
  EXPECT_EQ(readText(quietFile), "");

  Terminal t3;
  auto other = run(QUENVAR_OTHER_BUILD, {"--no-ui"}, t3.secondary());
  EXPECT_EQ(first->waitExit(12s), std::optional<int>(0));
  serving("test.other");
  const std::string replacedLine =
      "Quenvar 1.0.0 replaced a running instance of build 20261031.0901\n";
  EXPECT_EQ(t3.readUntil(startLine), replacedLine + startLine);
  other->signal(SIGTERM);
  EXPECT_EQ(other->waitExit(10s), std::optional<int>(0));

  expectInOrder(logLines(), {
                                "Quenvar 1.0.0 (build 20261031.0901) started on " + page,
                                "handed 2 links over to the running instance",
                                "handed 1 link over to the running instance",
                                "Quenvar 1.0.0 (build 20261031.0901) stopped",
                                "replaced the running instance of build 20261031.0901",
                                "Quenvar 1.0.0 (build test.other) started on " + page,
                                "Quenvar 1.0.0 (build test.other) stopped",
                            });
}

TEST_F(TerminalAndLog, FailedDownloadsAreLoggedWithoutTheirSecrets) {
  test::Nginx nginx({.root = "",
                     .serverConfig =
                         "location /auth/ { return 401; }\n"
                         "location /proxyauth/ { return 407; }\n"
                         "location /moved/ { return 302 "
                         "\"http://alice:SECRET_REDIRECT_PASS@[::1/x?t=SECRET_REDIRECT\"; }"});
  test::Nginx tls({.root = "", .tls = true});
  test::writeText(tls.root() + "/t.bin", "never fetched: the certificate is not trusted");
  test::writeText(home.configDir() + "/config.json", R"({"proxyMode":"none","retries":0})");
  Terminal t;
  auto p = run(QUENVAR_BINARY, {"--no-ui"}, t.secondary());
  serving("20261031.0901");

  // Each address carries a password and a query; each item a cookie and a password.
  auto secretURL = [](std::string url, const std::string& query) {
    url.insert(url.find("://") + 3, "bob:SECRET_URL_PASS@");
    return url + "?" + query;
  };
  Json items = Json::array();
  for (const auto& url : {secretURL(nginx.url("/missing/report.pdf"), "token=SECRET_TOKEN"),
                          secretURL(nginx.url("/auth/private.zip"), "sig=SECRET_SIG"),
                          secretURL(nginx.url("/proxyauth/p.bin"), "k=SECRET_K"),
                          secretURL(nginx.url("/moved/m.bin"), "x=SECRET_X"),
                          secretURL(tls.url("/t.bin"), "key=SECRET_KEY")}) {
    items.push_back({{"url", url}, {"cookie", "sid=SECRET_COOKIE"}, {"pass", "SECRET_PASS"}});
  }
  Json added = client.post("/api/add", Json{{"items", items}, {"start", true}}).json();
  ASSERT_EQ(added["added"], 5) << added.dump();
  ASSERT_TRUE(test::waitUntil(20s, [&] {
    const Json state = client.get("/api/state?ev=2000000000").json();
    int failed = 0;
    for (const auto& v : state["downloads"]) failed += v["status"] == "error";
    return failed == 5;
  }));
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(10s), std::optional<int>(0));

  std::vector<std::string> failures;
  for (const auto& line : logLines()) {
    if (line.rfind("download failed: ", 0) == 0) failures.push_back(line);
  }
  std::sort(failures.begin(), failures.end());
  ASSERT_EQ(failures.size(), 5u);
  EXPECT_EQ(failures[0], "download failed: m.bin: invalid redirect location: http://[::1/x");
  EXPECT_EQ(failures[1], "download failed: p.bin: HTTP 407 Proxy Authentication Required");
  EXPECT_EQ(failures[2], "download failed: private.zip: HTTP 401 Unauthorized");
  EXPECT_EQ(failures[3], "download failed: report.pdf: HTTP 404 Not Found");
  EXPECT_EQ(
      failures[4].rfind("download failed: t.bin: the server's certificate is not trusted: ", 0), 0u)
      << failures[4];
  const std::string log = readText(home.configDir() + "/dravik.log");
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

// Starts the program with a stand-in browser that writes to both of its outputs and then runs
// `end`; the window opens twice, at start and when asked again. The browser's lines land in the
// log and never on the terminal; a browser that fails at once (as chromium does as root) makes a
// process of root's say once, on the terminal and in the log, how to reach the page.
void TerminalAndLog::windowWithBrowserThat(const std::string& end, bool fails) {
  const std::string page = "http://127.0.0.1:6874/";
  const std::string bin = home.path() + "/bin", pids = home.path() + "/browser.pids";
  fs::create_directories(bin);
  // The first browser the program looks for, so no real one of the machine is taken.
  const std::string browser = bin + "/microsoft-edge";
  test::writeText(browser, "#!/bin/sh\necho $$ >> " + pids +
                               "\necho \"BROWSER-STDOUT: window for $1\"\n"
                               "echo '[1:1:ERROR:bus.cc] BROWSER-STDERR: Failed to connect to "
                               "the bus' >&2\n" +
                               end + "\n");
  ::chmod(browser.c_str(), 0755);
  struct KillBrowsers {
    std::string pidFile;
    ~KillBrowsers() {
      std::istringstream in(readText(pidFile));
      for (int pid; in >> pid;) ::kill(pid, SIGKILL);
    }
  } killBrowsers{pids};

  Terminal t;
  const char* path = std::getenv("PATH");
  auto p = run(QUENVAR_BINARY, {}, t.secondary(),
               {"DISPLAY=", "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")}, t.secondary());
  serving("20261031.0901");
  ASSERT_TRUE(test::waitUntil(10s, [&] { return occurrences(readText(pids), "\n") == 1; }));
  client.post("/api/openui", Json::object());
  ASSERT_TRUE(test::waitUntil(10s, [&] { return occurrences(readText(pids), "\n") == 2; }));
  // The browser has written and, when it fails, ended while the program runs on.
  std::this_thread::sleep_for(1s);
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(10s), std::optional<int>(0));

  // Only a process of root's is refused; a run of the tests by another user sees no such line.
  const size_t told = fails && ::geteuid() == 0 ? 1 : 0;
  const std::string terminal = t.readUntil("never written", 1s);
  EXPECT_EQ(terminal.find("BROWSER-"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.rfind("Quenvar 1.0.0 on " + page, 0), 0u) << terminal;
  EXPECT_EQ(occurrences(terminal,
                        "Quenvar cannot open its window as root (the browser refuses "
                        "to run as root): open " +
                            page +
                            " in a browser run by root, or start Quenvar as a normal "
                            "user\n"),
            told)
      << terminal;
  const std::string logText = readText(home.configDir() + "/dravik.log");
  EXPECT_EQ(occurrences(logText, "BROWSER-STDOUT: window for --app=" + page + "\n"), 2u) << logText;
  EXPECT_EQ(occurrences(logText,
                        "the window cannot open as root: the browser refused to start; "
                        "the page is at " +
                            page + "\n"),
            told)
      << logText;
}

TEST_F(TerminalAndLog, TheBrowsersOutputGoesToTheLog) {
  windowWithBrowserThat("exec sleep 60", /*fails=*/false);
}

TEST_F(TerminalAndLog, ABrowserRefusingRootIsToldOnceWithTheWayToThePage) {
  windowWithBrowserThat("exit 1", /*fails=*/true);
}

}  // namespace
}  // namespace quenvar
