#include <gtest/gtest.h>

#include <thread>

#include "base/cancel.hpp"
#include "base/done.hpp"
#include "base/json.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, ParentCancelsChildrenNotTheReverse) {
  CancelToken root;
  CancelToken a = root.child();
  CancelToken b = a.child();
  b.cancel();
  EXPECT_TRUE(b.cancelled());
  EXPECT_FALSE(a.cancelled());
  a.cancel();
  EXPECT_FALSE(root.cancelled());
  CancelToken c = root.child();
  root.cancel();
  EXPECT_TRUE(c.cancelled());
  EXPECT_EQ(c.err().kind(), ErrorKind::cancelled);
  // A child of a cancelled token starts cancelled.
  EXPECT_TRUE(root.child().cancelled());
}

TEST(CancelToken, SleepWakesOnCancelAndTimeoutGivesDeadline) {
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(token.sleepFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  canceller.join();

  CancelToken timed = CancelToken().withTimeout(30ms);
  EXPECT_FALSE(timed.sleepFor(10s));
  EXPECT_EQ(timed.err().kind(), ErrorKind::deadline);
  EXPECT_TRUE(CancelToken().sleepFor(1ms));
}

TEST(CancelToken, OnCancelRunsOnceAndNotAfterUnregistering) {
  CancelToken token;
  int calls = 0, dropped = 0;
  auto reg = token.onCancel([&] { ++calls; });
  {
    auto gone = token.onCancel([&] { ++dropped; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on a cancelled token runs the callback at once.
  auto late = token.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Done, WaitForReportsClosing) {
  Done done;
  EXPECT_FALSE(done.waitFor(1ms));
  done.close();
  done.close();
  EXPECT_TRUE(done.waitFor(0ms));
}

TEST(JSON, WriterEscapesMarkupAndKeepsRecordOrder) {
  OrderedJson rec;
  rec["z"] = "<local> & more";
  rec["a"] = 1;
  EXPECT_EQ(dumpJSON(rec), R"({"z":"\u003clocal\u003e \u0026 more","a":1})");
  Json adhoc;
  adhoc["z"] = 1;
  adhoc["a"] = 2;
  EXPECT_EQ(dumpJSON(adhoc), R"({"a":2,"z":1})");
  // Invalid UTF-8, as a server's file name can be, is replaced rather than thrown on.
  EXPECT_EQ(dumpJSON(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JSON, FirstValueDecoderIgnoresTrailingData) {
  auto v = parseFirstJSON(R"({"a":1} trailing {)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(parseFirstJSON(R"({"a":)"));
  EXPECT_FALSE(parseFirstJSON(""));
  EXPECT_FALSE(parseJSON(R"({"a":1} x)"));
}

TEST(JSON, ReaderMatchesKeysAndRejectsWrongTypes) {
  struct Case {
    const char* body;
    bool ok;
    std::string name;
    int64_t size;
  };
  const Case cases[] = {
      {R"({"name":"x","size":5})", true, "x", 5},
      {R"({"NAME":"y","Size":6})", true, "y", 6},
      {R"({"Name":"folded","name":"exact"})", true, "exact", 0},
      {R"({"name":null,"other":[1]})", true, "", 0},
      {R"({"name":5})", false, "", 0},
      {R"({"size":"5"})", false, "", 0},
      {R"({"size":1.5})", false, "", 0},
      {R"({"size":9223372036854775808})", false, "", 0},
      {R"({"size":-9223372036854775808})", true, "", INT64_MIN},
      {R"([1,2])", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto doc = parseFirstJSON(c.body);
    ASSERT_TRUE(doc);
    JsonReader r(*doc);
    std::string name;
    int64_t size = 0;
    r.read("name", name);
    r.read("size", size);
    EXPECT_EQ(r.ok(), c.ok) << r.error();
    if (c.ok) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(UTF16, ConvertsBothWaysAndReplacesWhatHasNoForm) {
  const std::wstring fffd(1, wchar_t(0xFFFD));
  struct Case {
    std::string utf8;
    std::wstring utf16;
    std::string back;  // narrowUTF16(utf16)
  };
  for (const Case& c : std::vector<Case>{
           {"", L"", ""},
           {"a b", L"a b", "a b"},
           {"\xD8\xB3\xD9\x84", {wchar_t(0x633), wchar_t(0x644)}, "\xD8\xB3\xD9\x84"},
           {"\xF0\x9F\x98\x80", {wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
           {"\xFFx", fffd + L"x", "\xEF\xBF\xBDx"},
           {"\xED\xA0\x80", fffd + fffd + fffd, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"x\xE2\x82", L"x" + fffd + fffd, "x\xEF\xBF\xBD\xEF\xBF\xBD"},
       }) {
    EXPECT_EQ(widenUTF8(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(narrowUTF16(c.utf16), c.back) << c.utf8;
  }
  // An unpaired surrogate, high or low, has no UTF-8 form.
  EXPECT_EQ(narrowUTF16(std::wstring{wchar_t(0xD83D), L'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(narrowUTF16(std::wstring(1, wchar_t(0xDE00))), "\xEF\xBF\xBD");
}

TEST(Paths, PassEveryByteUnchangedHere) {
  // File names on POSIX are bytes, valid UTF-8 or not.
  for (const std::string name : {"a b.bin", "\xD8\xB3 x.part", "bad\xFF\xFE.bin"}) {
    EXPECT_EQ(fsPath(name).native(), name);
    EXPECT_EQ(pathText(fsPath(name)), name);
    EXPECT_EQ(joinPath("d", name), "d/" + name);
  }
  EXPECT_EQ(joinPath("d/", "x"), "d/x");
}

}  // namespace
}  // namespace quenvar
