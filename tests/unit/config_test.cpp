/*
 * Checks how the settings record is read from and written to config.json, mostly through
 * loadConfig() and saveConfig() on a real folder. The fixture points the process at a temporary
 * home, and each test then puts some file in place, loads it, and compares both the returned
 * record and the bytes left on disk. Whole records are compared through encodeConfig(), with the
 * random token and the stored password taken out where they would differ. The cases cover the
 * first start, repair and migration of old values, damaged and unreadable files, and saves that
 * fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "config/config.hpp"
#include "config/data_file.hpp"
#include "platform/desktop.hpp"
#include "platform/language.hpp"
#include "support/kept_files.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using test::readText;
using test::writeText;

// SetUp() must activate the home before it asks for the two folders, because both are derived from
// it; in the other order the tests would work on the real user's settings.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.activate();
    dir = configDir();
    dl = downloadsDir();
  }

  std::string file() const { return dir + "/config.json"; }

  // The file's bytes for `cfg` with the token left out, to compare whole records.
  std::string bytesWithoutToken(Config cfg) const {
    // The token is random for each new record, so two otherwise equal records would not encode
    // alike. The parameter is a copy, and the caller's record keeps its token.
    cfg.Token.clear();
    return encodeConfig(dir, cfg);
  }

  test::TempHome home;
  std::string dir, dl;
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  // A file that cannot be examined gives 0, which no test expects, so a missing file fails the
  // comparison with 0600.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type and keeps the permission bits, including the set-id and sticky
  // ones.
  return st.st_mode & 07777;
}

bool isToken(const std::string& token) {
  return token.size() == 32 &&
         token.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

// Replaces the one occurrence of `from` in `text`; fails the test when it is not there once.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  // A failing ASSERT leaves only this helper, not the test that called it. The text is then
  // unchanged, and the caller's later comparison fails as well.
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from;
  text.replace(at, from.size(), to);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // cannot make the loop endless.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Sets the locale variables for one test and puts the old values back.
class LocaleEnv {
 public:
  explicit LocaleEnv(const char* lang) {
    // All three variables are cleared first, since a value left in LC_ALL or LC_MESSAGES would
    // outrank the LANG under test.
    for (const char* name : kNames) {
      const char* old = std::getenv(name);
      // The value is copied because the pointer from getenv() may become invalid once the
      // environment changes. An absent variable is kept apart from an empty one.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    if (lang) ::setenv("LANG", lang, 1);
  }
  ~LocaleEnv() {
    for (const auto& [name, value] : saved_) {
      // Variables that were absent are removed again instead of being set to "". Nested objects
      // restore correctly because the inner one is destroyed first.
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(SystemLanguage, PersianLocalesAndNothingElse) {
  // The language part has to be exactly "fa": "fa_AF@latin" counts, while "fake_XX" only begins
  // with the same letters. A null entry leaves all the variables unset.
  const std::pair<const char*, const char*> cases[] = {
      {"fa_IR.UTF-8", "fa"}, {"fa", "fa"},      {"fa_AF@latin", "fa"}, {"en_US.UTF-8", "en"},
      {"fr_FR", "en"},       {"fake_XX", "en"}, {"C", "en"},           {nullptr, "en"},
  };
  for (const auto& [lang, want] : cases) {
    LocaleEnv env(lang);
    EXPECT_EQ(systemLanguage(), want) << (lang ? lang : "(unset)");
  }
  // The variable set directly below is one of those this object has saved, so its destructor puts
  // it back too.
  LocaleEnv env("en_US.UTF-8");
  ::setenv("LC_MESSAGES", "fa_IR.UTF-8", 1);
  EXPECT_EQ(systemLanguage(), "fa") << "LC_MESSAGES comes before LANG";
}

TEST_F(ConfigTest, FirstStartWritesTheDefaultFile) {
  LocaleEnv persian("fa_IR.UTF-8");
  std::filesystem::remove_all(home.path() + "/.config");
  // SetUp() has already resolved the folder once. After the removal, configDir() has to create it
  // again, as on a machine that never ran the program.
  dir = configDir();
  ASSERT_TRUE(std::filesystem::is_directory(dir));

  Config cfg = loadConfig(dir);
  EXPECT_TRUE(isToken(cfg.Token)) << cfg.Token;
  EXPECT_EQ(cfg.BaseDir, home.path() + "/Downloads");

  const std::string written = readText(file());
  // The token and the home folder change from run to run, so they are replaced by the fixed values
  // of the stored sample before the bytes are compared.
  std::string fixed = written;
  replaceOnce(fixed, "\"token\": \"" + cfg.Token + "\"",
              "\"token\": \"abcdefghijklmnopqrstuvwxyz012345\"");
  replaceOnce(fixed, "\"baseDir\": \"" + cfg.BaseDir + "\"",
              "\"baseDir\": \"/home/user/Downloads\"");
  // The language is the system's, and marked as chosen by the program.
  replaceOnce(fixed, "\"lang\": \"fa\",\n  \"langAuto\": true,", "\"lang\": \"fa\",");
  EXPECT_EQ(fixed, readText(QUENVAR_TESTDATA "/config_default.json"));

  // The properties of the format, stated on their own so that a failure names them.
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '}') << "no trailing newline";
  EXPECT_NE(written.find("\n  \"token\": "), std::string::npos) << "two spaces per level";
  // Angle brackets are written as escapes, so the raw character must not occur in the file.
  EXPECT_NE(written.find("\\u003clocal\\u003e"), std::string::npos);
  EXPECT_EQ(written.find('<'), std::string::npos);
  EXPECT_NE(written.find("\"name\": \"General\",\n      \"exts\": null,"), std::string::npos);
  EXPECT_NE(written.find("\"days\": null,"), std::string::npos);
  EXPECT_EQ(modeOf(file()), 0600u);
  // The new content goes through a temporary file beside the real one, and none may be left after
  // a good save.
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));

  {
    // A second empty folder under another locale shows that the language comes from the
    // environment at load time. The inner scope ends this locale before the remaining checks run.
    LocaleEnv english("en_US.UTF-8");
    test::TempHome other;
    EXPECT_EQ(loadConfig(other.path()).Lang, "en");
  }

  // The same bytes come from encoding the returned record, and a second start keeps them.
  EXPECT_EQ(encodeConfig(dir, cfg), written);
  // The second load finds a valid file: the token stays the same and the file is not touched.
  Config again = loadConfig(dir);
  EXPECT_EQ(again.Token, cfg.Token);
  EXPECT_EQ(encodeConfig(dir, again), written);
  EXPECT_EQ(readText(file()), written);
}

TEST_F(ConfigTest, EmptyListIsWrittenAsEmptyAndNeverSetAsNull) {
  Config cfg = defaultConfig();
  // An optional list has two empty states that must stay apart: present without entries is written
  // as [], not set is written as null.
  Category empty;
  empty.Name = "Nothing";
  empty.Exts = std::vector<std::string>{};
  Category unset;
  unset.Name = "Unset";
  cfg.Categories = std::vector<Category>{empty, unset};
  Queue q = defaultQueue();
  q.Days = std::vector<int64_t>{};
  cfg.Queues = std::vector<Queue>{q};

  std::string text = encodeConfig(dir, cfg);
  EXPECT_NE(text.find("\"name\": \"Nothing\",\n      \"exts\": [],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\": \"Unset\",\n      \"exts\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"days\": [],"), std::string::npos) << text;

  auto back = decodeConfig(dir, text);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Categories && back->Categories->size() == 2);
  // Both halves are needed: the list must be present after decoding, and it must have no entries.
  EXPECT_TRUE((*back->Categories)[0].Exts && (*back->Categories)[0].Exts->empty());
  EXPECT_FALSE((*back->Categories)[1].Exts);
  ASSERT_TRUE(back->Queues && back->Queues->size() == 1);
  EXPECT_TRUE((*back->Queues)[0].Days && (*back->Queues)[0].Days->empty());
  EXPECT_EQ(encodeConfig(dir, *back), text);
}

TEST_F(ConfigTest, EveryFieldSurvivesSaveAndLoad) {
  Config cfg;
  cfg.Token = "tok";
  cfg.BaseDir = "/data/dl & more";
  cfg.MaxConcurrent = 7;
  cfg.Conns = 16;
  cfg.SpeedLimitKB = 512;
  // Zero is a real choice here and must come back as 0, not be replaced by a default.
  cfg.Retries = 0;
  cfg.Proxy = "old.lan:8080";  // only ever read by the migration: saved as ""
  cfg.ProxyMode = "manual";
  cfg.ProxyType = "socks4";
  cfg.ProxyHost = "proxy.lan";
  cfg.ProxyPort = 1080;
  cfg.ProxyUser = "me";
  cfg.ProxyPass = "pw";
  cfg.ProxyBypass = "*.lan";
  cfg.UserAgent = "UA/1 <x>";
  cfg.ClipboardWatch = true;
  cfg.KeepBackground = true;
  cfg.Sound = false;
  cfg.NoAskRemove = true;
  cfg.RemoveFiles = true;
  cfg.AfterAll = "shutdown";
  cfg.Lang = "en";
  cfg.Theme = "light";
  cfg.ExtIntercept = false;
  Category cat;
  cat.Name = "Mine";
  cat.Exts = std::vector<std::string>{"iso", "bin"};
  cat.Dir = "/data/iso";
  cfg.Categories = std::vector<Category>{cat};
  Queue q;
  q.ID = "night1";
  // A character outside ASCII, like the ampersand and angle brackets above, checks that escaping
  // and decoding undo each other.
  q.Name = "Night \u00e9";
  q.MaxParallel = 2;
  q.Schedule = true;
  q.StartAt = "23:30";
  q.StopAt = "06:00";
  q.Days = std::vector<int64_t>{0, 6};
  q.Action = "sleep";
  cfg.Queues = std::vector<Queue>{q};

  saveConfig(dir, cfg);
  const std::string written = readText(file());
  Config back = loadConfig(dir);
  // The loaded record needs no repair, so the load must leave the bytes alone.
  EXPECT_EQ(readText(file()), written) << "a valid file is not rewritten";
  // Checked separately and before it is cleared below, since the comparison of whole records
  // leaves the password out.
  EXPECT_EQ(back.ProxyPass, "pw");
  EXPECT_EQ(back.Proxy, "");
  cfg.Proxy.clear();
  // The stored password differs on every encoding, so the records are compared without it.
  back.ProxyPass.clear();
  cfg.ProxyPass.clear();
  // Comparing the encodings covers the fields in one step, so a field lost on loading shows up as
  // a difference.
  EXPECT_EQ(encodeConfig(dir, back), encodeConfig(dir, cfg));
}

// One load-time case: a file, what the loaded record must hold, and whether the file is
// rewritten. "$DL" in the file stands for the Downloads folder, "$UPDL" for it in capitals.
struct LoadCase {
  const char* name;
  std::string file;
  // Takes the Downloads folder as an argument because the path is known only once the temporary
  // home exists.
  std::function<void(const Config&, const std::string& dl)> check;
  bool rewritten;
};

TEST_F(ConfigTest, LoadRepairsAndMigrates) {
  const auto defaultCats = defaultCategories();
  // Most entries give both a token and a proxy mode, because the lack of either one causes a
  // rewrite by itself. With both present, the flag at the end shows whether the value under test
  // needs the file to be written again.
  const LoadCase cases[] = {
      // A new token is written at once, so that a second start hands over with the same one.
      {"missing token", R"({"proxyMode":"system"})",
       [](const Config& c, const std::string&) { EXPECT_TRUE(isToken(c.Token)) << c.Token; }, true},
      {"empty token", R"({"token":"","proxyMode":"system"})",
       [](const Config& c, const std::string&) { EXPECT_TRUE(isToken(c.Token)) << c.Token; }, true},
      {"missing values take their defaults, missing flags stay false",
       R"({"token":"t","proxyMode":"system"})",
       [&](const Config& c, const std::string& dl) {
         // The defaults are filled in on the returned record alone; the file stays as short as it
         // was, which the false flag at the end of the entry states.
         EXPECT_EQ(c.Token, "t");
         EXPECT_EQ(c.BaseDir, dl);
         EXPECT_EQ(c.MaxConcurrent, 4);
         EXPECT_EQ(c.Conns, 8);
         // A missing number reads as 0, and 0 retries is valid, so it is not replaced. The two
         // limits above cannot be 0 and take 4 and 8.
         EXPECT_EQ(c.Retries, 0);
         EXPECT_FALSE(c.Sound);
         EXPECT_FALSE(c.ExtIntercept);
         EXPECT_EQ(c.UserAgent, kDefaultUserAgent);
         // The built-in default, whatever the locale is. The system's language is taken on a first
         // start, not for a file that lacks the key.
         EXPECT_EQ(c.Lang, "fa");
         EXPECT_EQ(c.Theme, "dark");
         EXPECT_EQ(c.AfterAll, "none");
         EXPECT_EQ(c.ProxyType, "http");
         EXPECT_EQ(c.ProxyBypass, kDefaultBypass);
         ASSERT_TRUE(c.Categories);
         ASSERT_EQ(c.Categories->size(), 7u);
         EXPECT_EQ(c.Categories->back().Name, "Images");
         ASSERT_TRUE(c.Queues && c.Queues->size() == 1);
         EXPECT_EQ((*c.Queues)[0].ID, "main");
       },
       false},
      {"zero limits",
       R"({"token":"t","proxyMode":"system","maxConcurrent":0,"conns":0,"retries":0})",
       [](const Config& c, const std::string&) {
         EXPECT_EQ(c.MaxConcurrent, 4);
         EXPECT_EQ(c.Conns, 8);
         EXPECT_EQ(c.Retries, 0);
       },
       false},
      {"negative limits",
       R"({"token":"t","proxyMode":"system","maxConcurrent":-2,"conns":-1,"retries":-1})",
       [](const Config& c, const std::string&) {
         EXPECT_EQ(c.MaxConcurrent, 4);
         EXPECT_EQ(c.Conns, 8);
         // Only a negative count is out of range and takes the default of 6; 0 stays 0 in the
         // entry before.
         EXPECT_EQ(c.Retries, 6);
       },
       false},
      {"values above the page's ranges are kept",
       R"({"token":"t","proxyMode":"system","maxConcurrent":50,"conns":64,"retries":99,
           "speedLimitKB":-5,"proxyPort":70000})",
       [](const Config& c, const std::string&) {
         EXPECT_EQ(c.MaxConcurrent, 50);
         EXPECT_EQ(c.Conns, 64);
         EXPECT_EQ(c.Retries, 99);
         // The speed limit and the port are not checked on loading, so even a negative or
         // impossible value comes through unchanged.
         EXPECT_EQ(c.SpeedLimitKB, -5);
         EXPECT_EQ(c.ProxyPort, 70000);
       },
       false},
      {"empty texts take their defaults",
       R"({"token":"t","baseDir":"","proxyMode":"system","userAgent":"","lang":"","theme":"",
           "afterAll":"","proxyType":""})",
       [](const Config& c, const std::string& dl) {
         EXPECT_EQ(c.BaseDir, dl);
         EXPECT_EQ(c.UserAgent, kDefaultUserAgent);
         EXPECT_EQ(c.Lang, "fa");
         EXPECT_EQ(c.Theme, "dark");
         EXPECT_EQ(c.AfterAll, "none");
         EXPECT_EQ(c.ProxyType, "http");
       },
       false},
      {"legacy folder Dravik", R"({"token":"t","proxyMode":"system","baseDir":"$DL/Dravik"})",
       [](const Config& c, const std::string& dl) { EXPECT_EQ(c.BaseDir, dl); }, true},
      {"legacy folder Quenvar", R"({"token":"t","proxyMode":"system","baseDir":"$DL/Quenvar"})",
       [](const Config& c, const std::string& dl) { EXPECT_EQ(c.BaseDir, dl); }, true},
      {"legacy folder under the Downloads folder spelled in capitals",
       R"({"token":"t","proxyMode":"system","baseDir":"$UPDL/Dravik"})",
       [](const Config& c, const std::string& dl) { EXPECT_EQ(c.BaseDir, dl); }, true},
      {"lower-case dravik is the user's own folder",
       R"({"token":"t","proxyMode":"system","baseDir":"$DL/dravik"})",
       [](const Config& c, const std::string& dl) { EXPECT_EQ(c.BaseDir, dl + "/dravik"); }, false},
      {"Dravik under another parent",
       R"({"token":"t","proxyMode":"system","baseDir":"/srv/files/Dravik"})",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.BaseDir, "/srv/files/Dravik"); },
       false},
      {"a folder inside the legacy folder",
       R"({"token":"t","proxyMode":"system","baseDir":"$DL/Dravik/Video"})",
       [](const Config& c, const std::string& dl) { EXPECT_EQ(c.BaseDir, dl + "/Dravik/Video"); },
       false},
      {"legacy proxy address", R"({"token":"t","proxy":"socks5://10.0.0.1:1080"})",
       [](const Config& c, const std::string&) {
         EXPECT_EQ(c.ProxyMode, "manual");
         EXPECT_EQ(c.ProxyType, "socks5");
         EXPECT_EQ(c.ProxyHost, "10.0.0.1");
         EXPECT_EQ(c.ProxyPort, 1080);
         EXPECT_EQ(c.Proxy, "");
         EXPECT_EQ(c.ProxyBypass, "") << "a manual proxy keeps its empty bypass list";
       },
       true},
      {"legacy proxy without a scheme, with blanks and credentials left as they are",
       R"({"token":"t","proxy":"  proxy.lan:3128/ ","proxyUser":"u"})",
       [](const Config& c, const std::string&) {
         // Outer blanks and the final slash are dropped and a missing scheme means http, so "
         // proxy.lan:3128/ " becomes host proxy.lan with port 3128.
         EXPECT_EQ(c.ProxyMode, "manual");
         EXPECT_EQ(c.ProxyType, "http");
         EXPECT_EQ(c.ProxyHost, "proxy.lan");
         EXPECT_EQ(c.ProxyPort, 3128);
         EXPECT_EQ(c.ProxyUser, "u");
       },
       true},
      {"legacy empty proxy", R"({"token":"t","proxy":""})",
       [](const Config& c, const std::string&) {
         // An empty old address without a mode means that no proxy was chosen, so the mode becomes
         // "system". The mode is new to the file, hence the rewrite.
         EXPECT_EQ(c.ProxyMode, "system");
         EXPECT_EQ(c.ProxyBypass, kDefaultBypass);
       },
       true},
      {"legacy proxy without a port", R"({"token":"t","proxy":"10.0.0.1","proxyHost":"kept"})",
       [](const Config& c, const std::string&) {
         // An address without a port cannot become a manual proxy, so it is dropped and the mode
         // falls back to "system". A host already stored under the newer key is not cleared.
         EXPECT_EQ(c.ProxyMode, "system");
         EXPECT_EQ(c.Proxy, "");
         EXPECT_EQ(c.ProxyHost, "kept");
       },
       true},
      {"legacy proxy with user information", R"({"token":"t","proxy":"http://u:p@10.0.0.1:80"})",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.ProxyMode, "system"); }, true},
      {"an address beside a proxy mode is not migrated",
       R"({"token":"t","proxyMode":"none","proxy":"10.0.0.1:80"})",
       [](const Config& c, const std::string&) {
         // A mode in the file means the migration is already done. The old address is ignored and
         // stays in the file, since nothing calls for a rewrite.
         EXPECT_EQ(c.ProxyMode, "none");
         EXPECT_EQ(c.ProxyHost, "");
       },
       false},
      {"manual keeps an empty bypass list",
       R"({"token":"t","proxyMode":"manual","proxyBypass":""})",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.ProxyBypass, ""); }, false},
      {"none gets the default bypass list", R"({"token":"t","proxyMode":"none","proxyBypass":""})",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.ProxyBypass, kDefaultBypass); },
       false},
      {"own bypass list kept", R"({"token":"t","proxyMode":"system","proxyBypass":"*.corp"})",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.ProxyBypass, "*.corp"); }, false},
      {"empty lists take the defaults",
       R"({"token":"t","proxyMode":"system","categories":[],"queues":[]})",
       [&](const Config& c, const std::string&) {
         // An empty list is treated like a missing one. The size is asserted before the loop
         // because the loop indexes the loaded list by the length of the defaults.
         ASSERT_TRUE(c.Categories && c.Categories->size() == defaultCats.size());
         for (size_t i = 0; i < defaultCats.size(); ++i) {
           EXPECT_EQ((*c.Categories)[i].Name, defaultCats[i].Name);
           EXPECT_EQ((*c.Categories)[i].Exts, defaultCats[i].Exts);
         }
         ASSERT_TRUE(c.Queues && c.Queues->size() == 1);
         EXPECT_EQ((*c.Queues)[0].ID, "main");
         EXPECT_EQ((*c.Queues)[0].MaxParallel, 3);
       },
       false},
      {"entries of own lists are taken as they are",
       R"({"token":"t","proxyMode":"system","categories":[{"name":"Only"},null],
           "queues":[{"id":"","maxParallel":0,"days":[9]}]})",
       [](const Config& c, const std::string&) {
         // Once a list has entries they are not repaired: null becomes a blank category, and an
         // empty id, a limit of 0 and the day 9 all stay.
         ASSERT_TRUE(c.Categories && c.Categories->size() == 2);
         EXPECT_EQ((*c.Categories)[0].Name, "Only");
         EXPECT_FALSE((*c.Categories)[0].Exts);
         EXPECT_EQ((*c.Categories)[1].Name, "");
         ASSERT_TRUE(c.Queues && c.Queues->size() == 1);
         EXPECT_EQ((*c.Queues)[0].ID, "");
         EXPECT_EQ((*c.Queues)[0].MaxParallel, 0);
         EXPECT_EQ((*c.Queues)[0].Days, std::vector<int64_t>{9});
       },
       false},
      {"unknown keys are ignored",
       R"({"token":"t","proxyMode":"system","conns":3,"future":{"x":[1,{"y":null}]},"zz":true})",
       [](const Config& c, const std::string&) { EXPECT_EQ(c.Conns, 3); }, false},
      {"null leaves a field at zero",
       R"({"token":"t","proxyMode":"system","conns":null,"sound":null,"categories":null})",
       [](const Config& c, const std::string&) {
         // A null leaves the number at 0, and the repair then turns 0 into 8. The flag has no such
         // repair and stays false, while the unset list gets its defaults.
         EXPECT_EQ(c.Conns, 8);
         EXPECT_FALSE(c.Sound);
         ASSERT_TRUE(c.Categories);
         EXPECT_EQ(c.Categories->size(), 7u);
       },
       false},
      {"keys match in any letter case",
       R"({"TOKEN":"tok","ProxyMode":"none","MaxConcurrent":9,"CONNS":5,"Sound":true,
           "EXTINTERCEPT":true,"baseDIR":"/x",
           "Categories":[{"NAME":"Mine","Exts":["iso"],"DIR":"/d"}],
           "Queues":[{"ID":"q","Name":"Q","MAXPARALLEL":2,"Days":[1,5],"Schedule":true}]})",
       [](const Config& c, const std::string&) {
         // The looser matching applies inside the lists too: "NAME", "DIR" and "MAXPARALLEL" reach
         // their fields just as "TOKEN" does.
         EXPECT_EQ(c.Token, "tok");
         EXPECT_EQ(c.ProxyMode, "none");
         EXPECT_EQ(c.MaxConcurrent, 9);
         EXPECT_EQ(c.Conns, 5);
         EXPECT_TRUE(c.Sound);
         EXPECT_TRUE(c.ExtIntercept);
         EXPECT_EQ(c.BaseDir, "/x");
         ASSERT_TRUE(c.Categories && c.Categories->size() == 1);
         EXPECT_EQ((*c.Categories)[0].Name, "Mine");
         EXPECT_EQ((*c.Categories)[0].Exts, std::vector<std::string>{"iso"});
         EXPECT_EQ((*c.Categories)[0].Dir, "/d");
         ASSERT_TRUE(c.Queues && c.Queues->size() == 1);
         EXPECT_EQ((*c.Queues)[0].ID, "q");
         EXPECT_EQ((*c.Queues)[0].MaxParallel, 2);
         EXPECT_EQ((*c.Queues)[0].Days, (std::vector<int64_t>{1, 5}));
         EXPECT_TRUE((*c.Queues)[0].Schedule);
       },
       false},
  };

  std::string upperDl = dl;
  // The cast to unsigned char is required: toupper() is undefined for the negative values that a
  // plain char can hold in a non-ASCII path.
  for (char& ch : upperDl) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // If the path had no lower-case letters, the entry spelled in capitals would test nothing new.
  ASSERT_NE(upperDl, dl);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.file;
    replaceAll(text, "$UPDL", upperDl);
    replaceAll(text, "$DL", dl);
    writeText(file(), text);

    Config cfg = loadConfig(dir);
    c.check(cfg, dl);

    std::string after = readText(file());
    if (!c.rewritten) {
      // Checked byte for byte, even where the loaded record now holds repaired values.
      EXPECT_EQ(after, text);
      continue;
    }
    EXPECT_NE(after, text);
    // The rewrite holds every repair, and the legacy address is gone from the file.
    EXPECT_EQ(after, encodeConfig(dir, cfg));
    auto doc = parseJSON(after);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["proxy"], "");
    EXPECT_EQ(modeOf(file()), 0600u);
  }
}

// A file that does not decode is kept beside the new one under a name of its own, and the
// defaults are written in its place.
TEST_F(ConfigTest, BadFilesAreKeptAsideAndReplacedByTheDefaults) {
  // The stored sample serves as the valid file that is cut short below, so it must not be empty or
  // trivial.
  const std::string valid = readText(QUENVAR_TESTDATA "/config_default.json");
  ASSERT_GT(valid.size(), 100u);
  // Balanced nesting 100000 levels deep. A parser that called itself for each level could run out
  // of stack here.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');

  // The entries go from broken syntax through a wrong top-level type to wrong types inside the
  // record. Whole numbers must be written as such, so 4.0 and 1e2 are refused, and
  // 9223372036854775808 is one more than a signed 64-bit field holds. The entry with an explicit
  // length of 14 starts with a zero byte, at which a plain literal would end.
  const std::string files[] = {
      "not json at all",
      "",
      "   \n",
      valid.substr(0, valid.size() / 2),
      valid.substr(0, valid.size() - 1),
      std::string("\x00\xff\xfe{\"conns\":3}", 14),
      R"({"token":"t",})",
      R"({"conns":3} {"conns":4})",
      R"([])",
      R"("config")",
      R"(42)",
      R"({"token":5})",
      R"({"conns":"8"})",
      R"({"sound":1})",
      R"({"proxyPort":"80"})",
      R"({"conns":4.0})",
      R"({"maxConcurrent":1e2})",
      R"({"conns":1e400})",
      R"({"conns":99999999999999999999})",
      R"({"conns":9223372036854775808})",
      R"({"retries":-9223372036854775809})",
      R"({"categories":{}})",
      R"({"categories":[1]})",
      R"({"categories":[{"exts":"zip"}]})",
      R"({"categories":[{"exts":[1]}]})",
      R"({"categories":[{"name":{"a":[]}}]})",
      R"({"queues":[{"days":["mon"]}]})",
      R"({"queues":[{"maxParallel":1.5}]})",
      R"({"queues":[[{"id":"main"}]]})",
      "{\"categories\":" + deep + "}",
  };
  const std::string defaults = bytesWithoutToken(defaultConfig());
  for (const auto& text : files) {
    SCOPED_TRACE(text.substr(0, 60));
    // Kept files of the previous entry are removed, so that exactly one must exist after this
    // load.
    for (const auto& name : test::keptFiles(dir, "config.json"))
      std::filesystem::remove(dir + "/" + name);
    writeText(file(), text);
    Config cfg = loadConfig(dir);
    EXPECT_TRUE(isToken(cfg.Token));
    // A damaged file is not a first start: the result equals the plain defaults, without the
    // system's language.
    EXPECT_EQ(bytesWithoutToken(cfg), defaults);
    EXPECT_EQ(readText(file()), encodeConfig(dir, cfg)) << "the defaults are written at once";
    const auto kept = test::keptFiles(dir, "config.json");
    // An assertion, because the next lines read the first element.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(test::isKeptName(kept[0], "config.json")) << kept[0];
    // The kept copy must hold the original bytes, so that whatever the user had in the file can
    // still be recovered.
    EXPECT_EQ(readText(dir + "/" + kept[0]), text);
    EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
  }

  // No cut of a valid file decodes.
  for (size_t n = 0; n < valid.size(); ++n) {
    ASSERT_FALSE(decodeConfig(dir, valid.substr(0, n))) << "cut at " << n;
  }

  // Deep junk under a key the record does not know is ignored like any unknown key.
  writeText(file(), R"({"token":"t","proxyMode":"system","junk":)" + deep + "}");
  EXPECT_EQ(loadConfig(dir).Token, "t");
}

// Earlier kept files are never replaced, even when they carry the name of this very second.
TEST_F(ConfigTest, KeptFilesOfEarlierStartsStay) {
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> earlier;
  // The kept name has a resolution of one second. Taking the names from one second ago to ten
  // seconds ahead makes the load meet a used name even if the clock moves on meanwhile.
  for (int s = -1; s <= 10; ++s) {
    earlier.push_back(test::keptName("config.json", now + s));
    writeText(dir + "/" + earlier.back(), "earlier " + std::to_string(s));
  }
  writeText(file(), R"({"conns":)");
  loadConfig(dir);

  for (int s = -1; s <= 10; ++s) {
    // The loop starts at -1, so the index is shifted by one: second -1 is element 0 and second 10
    // is element 11.
    EXPECT_EQ(readText(dir + "/" + earlier[s + 1]), "earlier " + std::to_string(s));
  }
  const auto kept = test::keptFiles(dir, "config.json");
  // Twelve earlier files and one new one; the loop below picks out the name that was not there
  // before.
  ASSERT_EQ(kept.size(), earlier.size() + 1);
  std::string added;
  for (const auto& name : kept) {
    if (std::find(earlier.begin(), earlier.end(), name) == earlier.end()) added = name;
  }
  EXPECT_TRUE(test::isKeptName(added, "config.json")) << added;
  EXPECT_EQ(readText(dir + "/" + added), R"({"conns":)");
}

TEST_F(ConfigTest, DamagedFileIsKeptUnderTheFirstFreeName) {
  // The time is passed in, so the name is known beforehand: 7 March 2026, 09:05:02 gives
  // "20260307-090502", with each part padded to its full width.
  const LocalTime at{2026, 3, 7, 9, 5, 2, 6};
  const std::string path = dir + "/x.json";
  const std::string first = path + ".damaged-20260307-090502";
  writeText(first, "one");
  writeText(first + "-2", "two");
  writeText(path, "bad");
  // The plain name counts as the first, so numbering begins at -2. With that taken as well, the
  // next free one is -3.
  EXPECT_EQ(keepDamagedFile(path, at), first + "-3");
  EXPECT_EQ(readText(first), "one");
  EXPECT_EQ(readText(first + "-2"), "two");
  EXPECT_EQ(readText(first + "-3"), "bad");
  EXPECT_FALSE(std::filesystem::exists(path)) << "moved, not copied";

  // Nothing to keep: no name is taken.
  EXPECT_EQ(keepDamagedFile(dir + "/absent.json", at), "");
  EXPECT_TRUE(test::keptFiles(dir, "absent.json").empty());
}

// Something that is there but cannot be read is left alone: neither loading nor a later save
// puts the defaults in its place.
TEST_F(ConfigTest, UnreadableFileIsLeftAlone) {
  struct Case {
    const char* name;
    // Puts the unreadable thing in place of the file; the function after it proves that this thing
    // is still there, unchanged.
    std::function<void()> make;
    std::function<void()> check;
    bool byPermission = false;  // the superuser reads it anyway
  };
  const Case cases[] = {
      {"a folder",
       [&] {
         // A folder of the same name exists but cannot be read as a file. The file inside shows
         // whether anything removed or replaced it.
         std::filesystem::create_directory(file());
         writeText(file() + "/inside", "x");
       },
       [&] { EXPECT_EQ(readText(file() + "/inside"), "x"); }},
      {"a link to a file that is not there",
       [&] { std::filesystem::create_symlink(home.path() + "/elsewhere.json", file()); },
       [&] {
         // Writing through the link would create its target, and renaming over it would destroy
         // the link. Neither may happen.
         EXPECT_TRUE(std::filesystem::is_symlink(file()));
         EXPECT_FALSE(std::filesystem::exists(home.path() + "/elsewhere.json"));
       }},
      {"no permission to read",
       [&] {
         writeText(file(), R"({"token":"t"})");
         ::chmod(file().c_str(), 0);
       },
       [&] {
         ::chmod(file().c_str(), 0600);
         // The permissions are restored first; otherwise the check could not read the file either.
         EXPECT_EQ(readText(file()), R"({"token":"t"})");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves something different under this name, a folder, a link or a file, so it is
    // removed whichever kind it is. This comes before the skip, so that a skipped case also leaves
    // nothing behind.
    std::filesystem::remove_all(file());
    // The permission bits do not stop the superuser, so under that account the file would simply
    // load.
    if (c.byPermission && ::geteuid() == 0) continue;
    c.make();
    Config cfg = loadConfig(dir);
    EXPECT_TRUE(isToken(cfg.Token));
    EXPECT_EQ(bytesWithoutToken(cfg), bytesWithoutToken(defaultConfig()));
    // The changed value makes this a save with real content to write. Were it carried out,
    // defaults would replace settings that are merely out of reach at the moment.
    cfg.Conns = 3;
    saveConfig(dir, cfg);
    c.check();
    EXPECT_TRUE(test::keptFiles(dir, "config.json").empty());
  }
}

TEST_F(ConfigTest, SaveReplacesTheWholeFilePrivately) {
  // The old content is not valid JSON. Saving does not depend on it: a readable file is replaced,
  // whatever it holds.
  writeText(file(), std::string(10000, 'x'));
  // A stale temporary file from a crash, longer than the new content and readable by all.
  writeText(file() + ".tmp", std::string(20000, 'y'));
  ::chmod((file() + ".tmp").c_str(), 0644);

  Config cfg = defaultConfig();
  saveConfig(dir, cfg);
  // Had the stale temporary file been reused without being emptied, its tail would follow the new
  // content; had it kept its mode, the result would be readable by everyone.
  EXPECT_EQ(readText(file()), encodeConfig(dir, cfg));
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFile) {
  // The first load creates the file, which gives the failing save something to leave intact.
  Config cfg = loadConfig(dir);
  const std::string before = readText(file());
  ASSERT_FALSE(before.empty());

  // The temporary file cannot be created when a folder stands in its place.
  std::filesystem::create_directory(file() + ".tmp");
  Config changed = cfg;
  changed.Conns = 3;
  saveConfig(dir, changed);
  EXPECT_EQ(readText(file()), before);
  // Loading again must return the old value, which shows that the file is still complete and
  // usable, not only unchanged in length.
  EXPECT_EQ(loadConfig(dir).Conns, cfg.Conns);
  std::filesystem::remove(file() + ".tmp");

  // A folder that cannot exist, because its parent is a regular file: saving does nothing and
  // loading still gives a usable record.
  const std::string blocker = home.path() + "/blocker";
  writeText(blocker, "a file");
  const std::string bad = blocker + "/Dravik";
  // No folder can be created below a regular file, so this save has nowhere to write. It must
  // return normally and leave the blocking file as it is.
  saveConfig(bad, changed);
  EXPECT_EQ(readText(blocker), "a file");
  Config fromBad = loadConfig(bad);
  EXPECT_TRUE(isToken(fromBad.Token));
  // No settings file is found there, so the load counts as a first start: the expected record has
  // the system's language, marked as chosen by the program.
  Config firstStart = defaultConfig();
  firstStart.Lang = systemLanguage();
  firstStart.LangAuto = true;
  EXPECT_EQ(bytesWithoutToken(fromBad), bytesWithoutToken(firstStart));
  // The failures in the other folder must not have reached the settings file of the real one.
  EXPECT_EQ(readText(file()), before);
}

}  // namespace
}  // namespace quenvar
