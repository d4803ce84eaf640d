/*
 * Checks how the download list is written to downloads.json and read back, by running real engines
 * in a temporary home folder. Constructing an engine loads the list, so a test puts the file in
 * place before it calls open(). For the way out, saveList() hands records to an engine, saves them
 * and returns the text, and a second engine on the same folder then shows what survives. The
 * folder is the state the engines share: it also holds the key that protects cookies and
 * passwords, and the copies kept of lists that could not be decoded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/desktop.hpp"
#include "support/kept_files.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using test::readText;
using test::writeText;

// Both texts are distinctive and hold no character that JSON escapes. A plain search of the file
// therefore finds them if they leak, and they can be pasted into hand-written JSON as they are.
constexpr const char* kCookie = "sid=cookie-plain-7f3a";
constexpr const char* kPass = "pass-plain-9c1e";

// Every persisted field set to something other than its zero value.
std::shared_ptr<Download> fullRecord() {
  // Each call builds a new record with new segments, so a test can change one, such as its ID,
  // without touching another.
  auto d = std::make_shared<Download>();
  d->ID = "k3j9x0q2ab";
  d->URL = "https://files.test/a/b.zip?x=1&y=<2>";
  d->Referer = "https://files.test/page";
  d->Cookie = kCookie;
  d->UserAgent = "Agent/1.0";
  d->User = "alice";
  d->Pass = kPass;
  d->FileName = "b (1) ü.zip";
  d->Dir = "/srv/dl/Compressed";
  d->Category = "Compressed";
  d->Size = 10000001;
  d->Resumable = true;
  d->Probed = true;
  d->AutoName = true;
  d->AutoCat = true;
  d->ETag = "\"etag-1\"";
  d->LastMod = "Wed, 21 Oct 2015 07:28:00 GMT";
  // This status survives a load as it is, whereas "downloading" would come back as "paused" and
  // break the comparison of saved and loaded records.
  d->Status = "error";
  d->Error = "HTTP 503 Service Unavailable";
  // Ends are inclusive: the three ranges hold 3333333, 3333333 and 3333335 bytes, together the
  // 10000001 of Size. The positions cover a segment partly done, one not begun and one finished,
  // whose position is one past its end.
  for (auto [s, e, p] : {std::tuple<int64_t, int64_t, int64_t>{0, 3333332, 100},
                         {3333333, 6666665, 3333333},
                         {6666666, 10000000, 10000001}}) {
    auto seg = std::make_shared<Segment>();
    seg->Start = s;
    seg->End = e;
    seg->Pos = p;
    d->Segments.push_back(seg);
  }
  d->QueueID = "main";
  d->Force = true;
  d->Added = 1700000000;
  d->Completed = 1700000100;
  d->Conns = 16;
  d->Turbo = true;
  d->LimitKB = 512;
  d->Kind = "http";
  d->Checksum = "sha256:ab12";
  d->HLSTotal = 10;
  d->HLSDone = 4;
  // The largest 64-bit value shows that numbers are not passed through a double, which would round
  // it up to 2^63.
  d->HLSBytes = std::numeric_limits<int64_t>::max();
  return d;
}

// Compares the stored fields only. The limiter pointer lim is left out because it is not part of
// the file.
void expectSameRecord(const Download& a, const Download& b) {
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.URL, b.URL);
  EXPECT_EQ(a.Referer, b.Referer);
  EXPECT_EQ(a.Cookie, b.Cookie);
  EXPECT_EQ(a.UserAgent, b.UserAgent);
  EXPECT_EQ(a.User, b.User);
  EXPECT_EQ(a.Pass, b.Pass);
  EXPECT_EQ(a.FileName, b.FileName);
  EXPECT_EQ(a.Dir, b.Dir);
  EXPECT_EQ(a.Category, b.Category);
  EXPECT_EQ(a.Size, b.Size);
  EXPECT_EQ(a.Resumable, b.Resumable);
  EXPECT_EQ(a.Probed, b.Probed);
  EXPECT_EQ(a.AutoName, b.AutoName);
  EXPECT_EQ(a.AutoCat, b.AutoCat);
  EXPECT_EQ(a.ETag, b.ETag);
  EXPECT_EQ(a.LastMod, b.LastMod);
  EXPECT_EQ(a.Status, b.Status);
  EXPECT_EQ(a.Error, b.Error);
  // A fatal assertion returns from this helper only: it prevents reading past the shorter list,
  // but the calling test goes on.
  ASSERT_EQ(a.Segments.size(), b.Segments.size());
  for (size_t i = 0; i < a.Segments.size(); ++i) {
    EXPECT_EQ(a.Segments[i]->Start, b.Segments[i]->Start);
    EXPECT_EQ(a.Segments[i]->End, b.Segments[i]->End);
    EXPECT_EQ(a.Segments[i]->Pos, b.Segments[i]->Pos);
  }
  EXPECT_EQ(a.QueueID, b.QueueID);
  EXPECT_EQ(a.Force, b.Force);
  EXPECT_EQ(a.Added, b.Added);
  EXPECT_EQ(a.Completed, b.Completed);
  EXPECT_EQ(a.Conns, b.Conns);
  EXPECT_EQ(a.Turbo, b.Turbo);
  EXPECT_EQ(a.LimitKB, b.LimitKB);
  EXPECT_EQ(a.Kind, b.Kind);
  EXPECT_EQ(a.Checksum, b.Checksum);
  EXPECT_EQ(a.HLSTotal, b.HLSTotal);
  EXPECT_EQ(a.HLSDone, b.HLSDone);
  EXPECT_EQ(a.HLSBytes, b.HLSBytes);
}

// Uses the iterator itself because a range-based loop over a JSON object gives the values without
// their keys.
std::vector<std::string> keysOf(const OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  std::string listPath() const { return home.path() + "/downloads.json"; }
  std::unique_ptr<Engine> open() { return std::make_unique<Engine>(home.path(), defaultConfig()); }
  // Saves `items` through a fresh engine and returns the file's text.
  std::string saveList(std::vector<std::shared_ptr<Download>> items) {
    // The new engine first loads whatever list is already there, and the assignment then replaces
    // it. The file is read while the engine still exists, so the text is the work of save() and
    // not of anything done at destruction.
    auto e = open();
    e->dls = std::move(items);
    e->save();
    return readText(listPath());
  }

  test::TempHome home;
};

TEST_F(StoreTest, MinimalRecordIsCompactOrderedAndEscaped) {
  auto d = std::make_shared<Download>();
  d->ID = "a1";
  d->URL = "http://h.test/a?b=1&c=<2>";
  d->FileName = "a.zip";
  d->Dir = "/d";
  d->Category = "Compressed";
  d->Status = "paused";
  d->QueueID = "main";
  d->Kind = "http";
  EXPECT_EQ(
      saveList({d}),
      R"({"items":[{"id":"a1","url":"http://h.test/a?b=1\u0026c=\u003c2\u003e","name":"a.zip",)"
      R"("dir":"/d","cat":"Compressed","size":0,"resumable":false,"probed":false,)"
      R"("autoName":false,"autoCat":false,"status":"paused","queue":"main","force":false,)"
      R"("added":0,"completed":0,"conns":0,"turbo":false,"limitKB":0,"kind":"http"}]})");
}

TEST_F(StoreTest, FullRecordKeepsDeclarationOrder) {
  std::string text = saveList({fullRecord()});
  // The record's URL contains &, < and >, so this fails if any is written raw. A line break would
  // mean that the list is no longer compact.
  EXPECT_EQ(text.find_first_of("<>&\n"), std::string::npos);
  auto doc = OrderedJson::parse(text);
  ASSERT_EQ(keysOf(doc), std::vector<std::string>{"items"});
  ASSERT_EQ(doc["items"].size(), 1u);
  const OrderedJson& item = doc["items"][0];
  EXPECT_EQ(keysOf(item),
            (std::vector<std::string>{
                "id",       "url",      "referer",   "cookie",  "ua",        "user",    "pass",
                "name",     "dir",      "cat",       "size",    "resumable", "probed",  "autoName",
                "autoCat",  "etag",     "lastMod",   "status",  "error",     "segs",    "queue",
                "force",    "added",    "completed", "conns",   "turbo",     "limitKB", "kind",
                "checksum", "hlsTotal", "hlsDone",   "hlsBytes"}));
  ASSERT_EQ(item["segs"].size(), 3u);
  EXPECT_EQ(keysOf(item["segs"][0]), (std::vector<std::string>{"s", "e", "p"}));
  EXPECT_EQ(item["segs"][2], OrderedJson::parse(R"({"s":6666666,"e":10000000,"p":10000001})"));
}

TEST_F(StoreTest, SavedListLoadsBackEqual) {
  auto full = fullRecord();
  // A record with few fields set checks the other direction: keys left out of the file must load
  // as the defaults. Its segment has the end -1, so a negative number must survive too.
  auto openEnded = std::make_shared<Download>();
  openEnded->ID = "b2";
  openEnded->Status = "completed";
  auto seg = std::make_shared<Segment>();
  seg->End = -1;
  seg->Pos = 42;
  openEnded->Segments.push_back(seg);
  saveList({full, openEnded});

  auto e = open();
  ASSERT_EQ(e->dls.size(), 2u);
  expectSameRecord(*e->dls[0], *full);
  expectSameRecord(*e->dls[1], *openEnded);
}

TEST_F(StoreTest, LoadPausesDownloadingAndKeepsQueuedForce) {
  // The records leave out most keys, which must not stop the load, and the last one has a key the
  // program does not know. Only the "downloading" status is changed; its force flag and error text
  // stay.
  writeText(listPath(), R"({"items":[
      {"id":"d1","status":"downloading","force":true,"error":"x","limitKB":3},
      {"id":"q1","status":"queued","force":true},
      {"id":"c1","status":"completed","size":5},
      {"id":"u1","status":"paused","unknownKey":{"nested":[1,2]}}]})");
  auto e = open();
  ASSERT_EQ(e->dls.size(), 4u);
  EXPECT_EQ(e->dls[0]->Status, "paused");
  EXPECT_TRUE(e->dls[0]->Force);
  EXPECT_EQ(e->dls[0]->Error, "x");
  EXPECT_EQ(e->dls[1]->Status, "queued");
  EXPECT_TRUE(e->dls[1]->Force);
  EXPECT_EQ(e->dls[2]->Status, "completed");
  EXPECT_EQ(e->dls[3]->ID, "u1");
  // The limiter is not stored, so the load has to create one for each record.
  for (const auto& d : e->dls) ASSERT_NE(d->lim, nullptr);
}

// A list that does not decode is kept beside the new one, byte for byte, before the first save
// replaces it.
TEST_F(StoreTest, UndecodableFileIsKeptAsideAndTheNewListSaved) {
  // 300 full records make a long text, so cutting it in half leaves many complete records before
  // the break. Even these must not be loaded.
  std::vector<std::shared_ptr<Download>> many;
  for (int i = 0; i < 300; ++i) {
    auto d = fullRecord();
    d->ID = "id" + std::to_string(i);
    many.push_back(d);
  }
  const std::string whole = saveList(many);
  std::filesystem::remove(listPath());

  // The rows go from broken text, through valid JSON of the wrong shape, to single fields of a
  // wrong type or range. 9223372036854775808 is one more than a signed 64-bit number holds, and
  // 4294967296 is 2^32. One bad record rejects the whole list, including the good record before
  // it.
  const std::vector<std::string> bad = {
      "",
      "garbage",
      "\xff\xfe",
      whole.substr(0, whole.size() / 2),
      whole.substr(0, whole.size() - 1),
      R"({"items":[{"id":"a","url":"http://x)",
      R"({"items":[{"id":"a"}]} trailing)",
      R"([1,2,3])",
      R"("items")",
      R"({"items":{}})",
      R"({"items":[1]})",
      R"({"items":[{"id":7}]})",
      R"({"items":[{"id":"ok"},{"id":"bad","size":"10"}]})",
      R"({"items":[{"size":1.5}]})",
      R"({"items":[{"size":1e30}]})",
      R"({"items":[{"size":9223372036854775808}]})",
      R"({"items":[{"limitKB":4294967296}]})",
      R"({"items":[{"resumable":"yes"}]})",
      R"({"items":[{"segs":{}}]})",
      R"({"items":[{"segs":[{"s":"0","e":1,"p":0}]}]})",
      R"({"items":[{"segs":[[0,1,0]]}]})",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text.substr(0, 60));
    // Copies kept for the previous row are removed first, so that the count of one below belongs
    // to this row alone.
    for (const auto& name : test::keptFiles(home.path(), "downloads.json")) {
      std::filesystem::remove(home.path() + "/" + name);
    }
    writeText(listPath(), text);
    auto e = open();
    EXPECT_TRUE(e->dls.empty());
    EXPECT_EQ(e->dirty.load(), 1) << "the new list is saved at the next check";
    e->save();
    EXPECT_EQ(readText(listPath()), R"({"items":[]})");
    const auto kept = test::keptFiles(home.path(), "downloads.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(test::isKeptName(kept[0], "downloads.json")) << kept[0];
    // The copy must match even for the empty file, which counts as undecodable and not as missing.
    EXPECT_EQ(readText(home.path() + "/" + kept[0]), text);
  }
}

TEST_F(StoreTest, KeptListsOfEarlierStartsStay) {
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> earlier;
  // Takes the names for twelve seconds, from one before now to ten after, so that the engine finds
  // its own name in use if it starts within that time. It must then choose another and not
  // overwrite an earlier copy.
  for (int s = -1; s <= 10; ++s) {
    earlier.push_back(test::keptName("downloads.json", now + s));
    writeText(home.path() + "/" + earlier.back(), "earlier " + std::to_string(s));
  }
  writeText(listPath(), R"({"items":[{"id":)");
  open()->save();

  // The index is s + 1 because the first name was made for s = -1.
  for (int s = -1; s <= 10; ++s) {
    EXPECT_EQ(readText(home.path() + "/" + earlier[s + 1]), "earlier " + std::to_string(s));
  }
  const auto kept = test::keptFiles(home.path(), "downloads.json");
  ASSERT_EQ(kept.size(), earlier.size() + 1);
  std::string added;
  // The new copy's name is not known in advance, so it is found as the one that is not among the
  // earlier names.
  for (const auto& name : kept) {
    if (std::find(earlier.begin(), earlier.end(), name) == earlier.end()) added = name;
  }
  EXPECT_TRUE(test::isKeptName(added, "downloads.json")) << added;
  EXPECT_EQ(readText(home.path() + "/" + added), R"({"items":[{"id":)");
}

// A list that is there but cannot be read is never replaced in this run, however the list
// changes.
TEST_F(StoreTest, UnreadableFileIsNeverReplaced) {
  // Each case prepares the path with make before the engine starts and runs check after it has
  // shut down.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> check;
    bool byPermission = false;  // the superuser reads it anyway
  };
  const std::string list = saveList({fullRecord()});
  const Case cases[] = {
      {"a folder",
       [&] {
         std::filesystem::create_directory(listPath());
         writeText(listPath() + "/inside", "x");
       },
       [&] { EXPECT_EQ(readText(listPath() + "/inside"), "x"); }},
      {"a link to a file that is not there",
       [&] { std::filesystem::create_symlink(home.path() + "/elsewhere.json", listPath()); },
       [&] {
         // Saving could do damage in two ways: replacing the link itself, or writing through it
         // and creating the target. Both are checked.
         EXPECT_TRUE(std::filesystem::is_symlink(listPath()));
         EXPECT_FALSE(std::filesystem::exists(home.path() + "/elsewhere.json"));
       }},
      {"no permission to read",
       [&] {
         // The content is a valid list, so the missing permission alone keeps it from loading.
         writeText(listPath(), list);
         ::chmod(listPath().c_str(), 0);
       },
       [&] {
         ::chmod(listPath().c_str(), 0600);
         EXPECT_EQ(readText(listPath()), list);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a folder with a file in it or a dangling link. remove_all
    // deals with both and removes a link without following it.
    std::filesystem::remove_all(listPath());
    if (c.byPermission && ::geteuid() == 0) continue;
    c.make();
    auto e = open();
    EXPECT_TRUE(e->dls.empty());
    // A changed list, a direct save and a shutdown each give the engine a reason to write, and
    // none of them may touch the path.
    e->dls.push_back(fullRecord());
    e->markDirty();
    e->save();
    e->Shutdown();
    c.check();
    // The path must not be moved aside either: keeping a copy is only for files that were read but
    // did not decode.
    EXPECT_TRUE(test::keptFiles(home.path(), "downloads.json").empty());
  }
}

// A missing file is a normal first start, unlike an undecodable one: opening alone writes no empty
// list.
TEST_F(StoreTest, MissingFileGivesEmptyListAndCreatesNothing) {
  auto e = open();
  EXPECT_TRUE(e->dls.empty());
  EXPECT_FALSE(std::filesystem::exists(listPath()));
}

TEST_F(StoreTest, FileIsPrivateAndFailedWriteKeepsOldList) {
  auto d = fullRecord();
  std::string before = saveList({d});
  struct stat st {};
  ASSERT_EQ(::stat(listPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A directory in the temporary file's place makes the write fail.
  std::filesystem::create_directory(listPath() + ".tmp");
  auto e = open();
  ASSERT_EQ(e->dls.size(), 1u);
  // Both changes make the list differ from the saved one, so an unchanged file proves that the
  // write failed and did not merely repeat the same text.
  e->dls[0]->Status = "completed";
  e->dls.push_back(std::make_shared<Download>());
  e->save();
  EXPECT_EQ(readText(listPath()), before);
}

TEST_F(StoreTest, SecretsAreNeverWrittenInTheClear) {
  std::string text = saveList({fullRecord()});
  EXPECT_EQ(text.find(kCookie), std::string::npos);
  EXPECT_EQ(text.find(kPass), std::string::npos);
  // auto makes a copy here, which is needed because the parsed document is a temporary that ends
  // with this statement.
  auto item = OrderedJson::parse(text)["items"][0];
  // Without these two checks the searches above would also pass if the secrets were simply
  // dropped.
  EXPECT_FALSE(item["cookie"].get<std::string>().empty());
  EXPECT_FALSE(item["pass"].get<std::string>().empty());

  auto e = open();
  ASSERT_EQ(e->dls.size(), 1u);
  EXPECT_EQ(e->dls[0]->Cookie, kCookie);
  EXPECT_EQ(e->dls[0]->Pass, kPass);
}

TEST_F(StoreTest, PlainSecretsOfOlderFilesLoadAndAreProtectedAtNextSave) {
  writeText(listPath(), std::string(R"({"items":[{"id":"o1","cookie":")") + kCookie +
                            R"(","pass":")" + kPass + R"("}]})");
  {
    auto e = open();
    ASSERT_EQ(e->dls.size(), 1u);
    EXPECT_EQ(e->dls[0]->Cookie, kCookie);
    EXPECT_EQ(e->dls[0]->Pass, kPass);
    e->save();
  }
  // The engine that saved is gone by now, so the text is final. The load that follows must get the
  // same values from their protected form.
  std::string text = readText(listPath());
  EXPECT_EQ(text.find(kCookie), std::string::npos);
  EXPECT_EQ(text.find(kPass), std::string::npos);
  auto e = open();
  ASSERT_EQ(e->dls.size(), 1u);
  EXPECT_EQ(e->dls[0]->Cookie, kCookie);
  EXPECT_EQ(e->dls[0]->Pass, kPass);
}

TEST_F(StoreTest, SecretsUnderAnotherKeyLoadEmpty) {
  saveList({fullRecord()});
  const std::string keyPath = home.path() + "/secret.key";
  // Saving the secrets must have created the key in this folder. Otherwise the rename below would
  // add a key instead of replacing the one in use.
  ASSERT_TRUE(std::filesystem::exists(keyPath));
  std::array<uint8_t, 32> other{};
  randomBytes(other.data(), other.size());
  // Written beside and renamed, as a copy from another account would arrive.
  writeText(keyPath + ".new", std::string(other.begin(), other.end()));
  std::filesystem::rename(keyPath + ".new", keyPath);

  // Secrets that cannot be read do not make the list undecodable: the two fields load empty and
  // the rest of the record stays.
  auto e = open();
  ASSERT_EQ(e->dls.size(), 1u);
  EXPECT_EQ(e->dls[0]->Cookie, "");
  EXPECT_EQ(e->dls[0]->Pass, "");
  EXPECT_EQ(e->dls[0]->User, "alice");
  EXPECT_EQ(e->dls[0]->ID, "k3j9x0q2ab");
}

}  // namespace
}  // namespace quenvar
