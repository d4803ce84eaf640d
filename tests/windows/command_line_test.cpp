// Command lines as the system reads them back, and child processes started with them.

#include "support.hpp"  // <windows.h> first: <shellapi.h> needs it

#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>

#include "platform/desktop.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;

std::vector<std::wstring> parse(const std::wstring& line) {
  int n = 0;
  wchar_t** parsed = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out(parsed, parsed + n);
  LocalFree(parsed);
  return out;
}

// The awkward cases: blanks, quotes, backslashes before quotes and at the end, empty pieces.
const std::vector<std::string> kArgs = {
    "plain",
    "two words",
    "",
    "tab\there",
    "new\nline",
    "say \"hi\"",
    "\"",
    "\"\"",
    "a\\b\\c",
    "ends with \\",
    "ends\\\\",
    "\\\"",
    "\\\\\"quoted\\\\\"",
    "C:\\Program Files\\x\\",
    "  ",
    "50% & | < > ^ ; $env:X `n",
    "\xD9\x81\xD8\xA7\xDB\x8C\xD9\x84 \xF0\x9F\x98\x80",  // Persian and an emoji
};

TEST(CommandLine, RoundTripsThroughCommandLineToArgvW) {
  std::vector<std::string> args = {"C:\\Program Files\\Some App\\app.exe"};
  args.insert(args.end(), kArgs.begin(), kArgs.end());
  const std::vector<std::wstring> back = parse(win::commandLine(args));
  ASSERT_EQ(back.size(), args.size()) << win::narrow(win::commandLine(args));
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(win::narrow(back[i]), args[i]) << "argument " << i;
  }
}

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::wstring in, want;
  };
  for (const Case& c : std::vector<Case>{{L"abc", L"abc"},
                                         {L"a\\b", L"a\\b"},
                                         {L"", L"\"\""},
                                         {L"a b", L"\"a b\""},
                                         {L"a\"b", L"\"a\\\"b\""},
                                         {L"a b\\", L"\"a b\\\\\""},
                                         {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""}}) {
    EXPECT_EQ(win::quoteArg(c.in), c.want) << win::narrow(c.in);
  }
}

TEST(ChildProcess, ReceivesEveryArgumentUnchanged) {
  std::string want;
  for (const auto& a : kArgs) want += a + '\0';
  // As the system parses the command line, and as main() gets it: with the program's manifest
  // the C runtime's arguments are UTF-8 too.
  for (const char* mode : {"--child-args", "--child-argv"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {test::selfPath(), mode};
    args.insert(args.end(), kArgs.begin(), kArgs.end());
    win::Captured r = win::runCapture(args, win::ChildOptions{}, 1 << 16, 30s);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, want);
  }
}

TEST(ChildProcess, GetsAddedVariablesAndKeepsTheRest) {
  // The start folder of the folder dialog travels this way: text no command line could carry
  // safely reaches the child unchanged.
  const std::string start = "C:\\a \"b\"; $(calc) & 'c' %PATH% \xD9\x81";
  win::ChildOptions options;
  options.environment = {{"ARP_START", start}};
  win::Captured r =
      win::runCapture({test::selfPath(), "--child-env", "ARP_START"}, options, 1 << 16, 30s);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output, start);

  r = win::runCapture({test::selfPath(), "--child-env", "PATH"}, options, 1 << 16, 30s);
  EXPECT_EQ(r.output, win::env(L"PATH"));
  EXPECT_FALSE(r.output.empty());
}

TEST(ChildProcess, IsEndedAtTheTimeLimitAndItsOutputCapped) {
  const auto begin = std::chrono::steady_clock::now();
  win::Captured r =
      win::runCapture({test::selfPath(), "--child-sleep", "60000"}, win::ChildOptions{}, 3, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.output, "sta");  // "started", cut to the cap
}

TEST(ChildProcess, AMissingProgramDoesNotStart) {
  EXPECT_FALSE(win::runCapture({"no-such-program-here"}, win::ChildOptions{}, 10, 5s).started);
  EXPECT_EQ(win::findProgram("no-such-program-here"), L"");
  // Found on PATH, with ".exe" added.
  const std::wstring reg = win::findProgram("reg");
  EXPECT_TRUE(reg.ends_with(L"\\reg.exe")) << win::narrow(reg);
}

TEST(ChildProcess, RunProgramCollectsOutputAndErrorsWithTheExitStatus) {
  ProgramResult r = runProgram({test::selfPath(), "--child-stderr"}, 1 << 16, 30s);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "out,err");
  EXPECT_TRUE(findExecutable("reg").ends_with("\\reg.exe")) << findExecutable("reg");
  EXPECT_EQ(findExecutable("no-such-program-here"), "");
  EXPECT_FALSE(runProgram({"no-such-program-here"}, 10, 5s).started);
}

}  // namespace
}  // namespace quenvar
