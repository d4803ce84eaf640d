#include <gtest/gtest.h>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/desktop.hpp"
#include "support/engine_fixture.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

class AddTest : public ::testing::Test {
 protected:
  AddTest() : engine(home.path(), test::directSettings(home.path() + "/dl")) {}

  std::vector<std::shared_ptr<Download>> add(std::vector<AddItem> items, bool start = true,
                                             const std::string& queue = "") {
    return engine.Add(items, start, queue, 0, 0);
  }

  static AddItem link(std::string url, std::string fileName = "", std::string category = "",
                      std::string kind = "") {
    AddItem item;
    item.URL = std::move(url);
    item.FileName = std::move(fileName);
    item.Category = std::move(category);
    item.Kind = std::move(kind);
    return item;
  }

  test::TempHome home;
  Engine engine;
};

TEST_F(AddTest, NewEntryFromALink) {
  auto added =
      engine.Add({link("  https://www.example.test/files/a%20b.ZIP?x=1  ")}, true, "", 4, 100);
  ASSERT_EQ(added.size(), 1u);
  const Download& d = *added[0];
  EXPECT_EQ(d.ID.size(), 10u);
  EXPECT_EQ(d.URL, "https://www.example.test/files/a%20b.ZIP?x=1");
  EXPECT_EQ(d.FileName, "a b.ZIP");
  EXPECT_TRUE(d.AutoName);
  EXPECT_EQ(d.Category, "Compressed");
  EXPECT_TRUE(d.AutoCat);
  EXPECT_EQ(d.Dir, home.path() + "/dl");
  EXPECT_EQ(d.Status, "queued");
  EXPECT_EQ(d.QueueID, "main");
  EXPECT_EQ(d.Kind, "http");
  EXPECT_EQ(d.Conns, 4);
  EXPECT_EQ(d.lim->rate(), 100 * 1024);
  EXPECT_GT(d.Added, 0);
  EXPECT_TRUE(engine.running["main"]);
  EXPECT_EQ(engine.dirty.load(), 1);
}

TEST_F(AddTest, InvalidAddressesAreSkipped) {
  auto added = add({link("ftp://h/x"), link("file:///etc/passwd"), link("http://"),
                    link("nonsense"), link(""), link("HTTPS://Example.test/ok.bin")});
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0]->FileName, "ok.bin");
}

TEST_F(AddTest, RepeatedAddressesFoldIntoTheExistingEntry) {
  auto first = add({link("http://h/a.zip"), link(" http://h/a.zip ")}, /*start=*/false);
  ASSERT_EQ(first.size(), 1u) << "the second item is absorbed by the first";
  EXPECT_FALSE(engine.running["main"]);
  auto d = first[0];
  d->Status = "paused";
  d->Error = "old";
  EXPECT_TRUE(add({link("http://h/a.zip")}).empty());
  EXPECT_EQ(d->Status, "queued");
  EXPECT_EQ(d->Error, "old");
  EXPECT_TRUE(engine.running["main"]);

  d->Status = "downloading";
  EXPECT_TRUE(add({link("http://h/a.zip")}).empty());
  EXPECT_EQ(d->Status, "downloading");

  // Only a completed entry lets the same address in again; the old file keeps its name.
  d->Status = "completed";
  test::writeText(d->finalPath(), "done");
  auto again = add({link("http://h/a.zip")});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->FileName, "a (1).zip");
  EXPECT_EQ(engine.dls.size(), 2u);
}

TEST_F(AddTest, NamesKindsAndCategories) {
  struct Case {
    AddItem item;
    const char* name;
    const char* kind;
    const char* category;
    bool autoName;
  };
  const Case cases[] = {
      {link("http://h/v/index.m3u8"), "index.ts", "hls", "Video", true},
      {link("http://h/v/LIST.M3U8"), "LIST.M3U8.ts", "hls", "Video", true},
      {link("http://h/p.m3u8", "Show.M3U8"), "Show.M3U8.ts", "hls", "Video", false},
      {link("http://h/p.m3u", "keep.mp4"), "keep.mp4", "hls", "Video", false},
      {link("http://h/x", "a/b:c?.txt "), "a_b_c_.txt", "http", "Documents", false},
      {link("http://h/y", "", "auto"), "y", "http", "General", true},
      {link("http://h/z.mp3", "", "Podcasts"), "z.mp3", "http", "Podcasts", true},
      {link("http://h/k", "", "", "hls"), "k.ts", "hls", "Video", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.URL);
    auto added = add({c.item});
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->FileName, c.name);
    EXPECT_EQ(added[0]->Kind, c.kind);
    EXPECT_EQ(added[0]->Category, c.category);
    EXPECT_EQ(added[0]->AutoName, c.autoName);
    // An unknown category falls back to the base folder.
    EXPECT_EQ(added[0]->Dir, home.path() + "/dl");
  }
}

TEST_F(AddTest, ItemOptionsAreKept) {
  (*engine.cfg.Categories)[3].Dir = home.path() + "/music";  // Music
  AddItem item = link("http://h/s.flac");
  item.Referer = "r";
  item.Cookie = "c";
  item.UserAgent = "u";
  item.User = "us";
  item.Pass = "pw";
  item.Checksum = "  md5:abc  ";
  item.Size = 77;
  item.Resumable = item.Probed = true;
  auto d = engine.Add({item}, false, "other", 0, 0)[0];
  EXPECT_EQ(d->Dir, home.path() + "/music");
  EXPECT_EQ(d->QueueID, "other") << "an unknown queue ID is kept as given";
  EXPECT_EQ(d->Checksum, "md5:abc");
  EXPECT_EQ(d->Size, 77);
  EXPECT_TRUE(d->Resumable && d->Probed);
  EXPECT_EQ(d->Referer + d->Cookie + d->UserAgent + d->User + d->Pass, "rcuuspw");

  AddItem given = link("http://h/t.bin");
  given.Dir = home.path() + "/own";
  EXPECT_EQ(engine.Add({given}, false, "", 0, 0)[0]->Dir, home.path() + "/own");
}

TEST_F(AddTest, UniqueNameSkipsFilesAndOtherEntries) {
  const std::string dir = home.path() + "/dl";
  struct Case {
    const char* name;
    std::vector<const char*> taken;
    const char* expected;
  };
  const Case cases[] = {
      {"a.zip", {}, "a.zip"},
      {"a.zip", {"a.zip", "a (1).zip"}, "a (2).zip"},
      {"name", {"name"}, "name (1)"},
      {".profile", {".profile"}, " (1).profile"},
      {"arch.tar.gz", {"arch.tar.gz"}, "arch.tar (1).gz"},
      // A finished file whose name ends in ".part" is the part name of the plain name.
      {"doc2.pdf", {"doc2.pdf.part"}, "doc2 (1).pdf"},
      {"doc2.pdf", {"doc2.pdf.part", "doc2 (1).pdf.part"}, "doc2 (2).pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome folder;
    for (const char* t : c.taken) test::writeText(folder.path() + "/" + t, "");
    EXPECT_EQ(engine.uniqueName(folder.path(), c.name, nullptr), c.expected);
  }
  // Another entry of the same folder holds the name, in any letter case; the entry itself
  // does not count against its own name.
  auto d = add({link("http://h/Movie.MKV")})[0];
  EXPECT_EQ(engine.uniqueName(dir, "movie.mkv", nullptr), "movie (1).mkv");
  EXPECT_EQ(engine.uniqueName(dir, "movie.mkv", d.get()), "movie.mkv");
  EXPECT_EQ(engine.uniqueName(home.path() + "/elsewhere", "movie.mkv", nullptr), "movie.mkv");

  // Other entries' part names and stream work folders count too, before any file exists.
  add({link("http://h/v.bin")});
  EXPECT_EQ(engine.uniqueName(dir, "v.bin.part", nullptr), "v.bin (1).part");
  add({link("http://h/doc.pdf.part")});
  EXPECT_EQ(engine.uniqueName(dir, "doc.pdf", nullptr), "doc (1).pdf");
  auto stream = add({link("http://h/live.m3u8")})[0];
  EXPECT_EQ(engine.uniqueName(dir, stream->ID + ".hls", nullptr), stream->ID + " (1).hls");
}

// A failed entry without data does not keep a new download from its name: the new one takes
// it and the failed one moves aside. With data on disk, or still running, an entry keeps it.
TEST_F(AddTest, AFailedEntryWithoutDataGivesUpItsName) {
  auto failed = add({link("http://h/one/f5m.bin")})[0];
  failed->Status = "error";
  auto fresh = add({link("http://h/two/f5m.bin")});
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]->FileName, "f5m.bin");
  EXPECT_EQ(failed->FileName, "f5m (1).bin");

  auto kept = add({link("http://h/three/g.bin")})[0];
  kept->Status = "error";
  test::writeText(kept->partPath(), "some bytes");
  EXPECT_EQ(add({link("http://h/four/g.bin")})[0]->FileName, "g (1).bin");
  EXPECT_EQ(kept->FileName, "g.bin");
}

// "again" adds a link that is in the list unfinished as a new entry instead of folding into it.
TEST_F(AddTest, AgainAddsANewEntryForALinkInTheList) {
  auto first = add({link("http://h/a.zip")}, false);
  AddItem again = link("http://h/a.zip");
  again.Again = true;
  auto second = add({again}, false);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(second[0]->FileName, "a (1).zip");
}

TEST_F(AddTest, CredentialsInALinkMoveToTheProtectedFields) {
  auto d = add({link("https://us%40er:p%3Ass@host.test:8443/f.bin?q=1#x")})[0];
  EXPECT_EQ(d->URL, "https://host.test:8443/f.bin?q=1#x");
  EXPECT_EQ(d->User, "us@er");
  EXPECT_EQ(d->Pass, "p:ss");
  // The link without them is the entry's address: the same link again is absorbed.
  EXPECT_TRUE(add({link("https://host.test:8443/f.bin?q=1#x")}).empty());

  AddItem given = link("http://a:b@host.test/g.bin");
  given.User = "own";
  auto g = add({given})[0];
  EXPECT_EQ(g->URL, "http://host.test/g.bin");
  EXPECT_EQ(g->User + ":" + g->Pass, "own:") << "credentials given apart win";

  engine.save();
  std::string list;
  ASSERT_TRUE(readFile(home.path() + "/downloads.json", list));
  EXPECT_EQ(list.find("p:ss"), std::string::npos);
  EXPECT_EQ(list.find("p%3Ass"), std::string::npos);
}

TEST_F(AddTest, CategoryDetectionByExtension) {
  (*engine.cfg.Categories)[0].Exts = std::vector<std::string>{".Bin"};
  struct Case {
    const char* name;
    const char* category;
  };
  for (auto c : {Case{"x.ZIP", "Compressed"}, Case{"x.bin", "General"}, Case{"x.BIN", "General"},
                 Case{"noext", "General"}, Case{"dir.d/noext", "General"},
                 Case{"song.opus", "Music"}, Case{"x.unknown", "General"}, Case{"x.", "General"}}) {
    EXPECT_EQ(engine.detectCategory(c.name), c.category) << c.name;
  }
}

TEST(AddRequestJSON, EncodesEveryKeyAndDecodesLeniently) {
  AddRequest req;
  AddItem item;
  item.URL = "http://h/a";
  req.Items.push_back(item);
  req.Start = true;
  std::string text = dumpJSON(toJSON(req));
  EXPECT_EQ(text,
            R"({"items":[{"url":"http://h/a","fileName":"","referer":"","cookie":"","ua":"",)"
            R"("user":"","pass":"","checksum":"","category":"","dir":"","size":0,)"
            R"("resumable":false,"probed":false,"kind":""}],"start":true,"queue":"","conns":0,)"
            R"("limitKB":0})");
  auto back = decodeAddRequest(*parseJSON(R"({"Items":[{"URL":"u","size":5}],"limitKB":7})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Items.at(0).URL, "u");
  EXPECT_EQ(back->Items.at(0).Size, 5);
  EXPECT_EQ(back->LimitKB, 7);
  EXPECT_FALSE(decodeAddRequest(*parseJSON(R"({"items":[{"url":5}]})")));
  EXPECT_FALSE(decodeAddRequest(*parseJSON(R"({"start":"yes"})")));
}

}  // namespace
}  // namespace quenvar
