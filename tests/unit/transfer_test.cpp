/*
 * Checks how a download is cut into byte ranges and how it is then carried out, by running
 * execute() against a fake HTTP server that can be told to misbehave. The first tests call
 * planSegments and pickSegment alone. The others share a fixture: a test usually fills a Served,
 * registers it with serve(), builds a Download that is new, already probed or half fetched, and
 * calls execute(). It then looks at the bytes on disk, the requests the server recorded or the
 * delays the replaced sleeper collected. A resume needs Segments and a part file of the full size
 * that agree, or the transfer starts from zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/strings.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/file.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_home.hpp"
#include "transfer/execute.hpp"
#include "transfer/segments.hpp"

namespace quenvar {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::FakeConnection;
using test::FakeHttpServer;
using test::FakeRequest;
using test::HeaderList;

// Ranges are inclusive at both ends and must join without gap or overlap. The connection count is
// only an upper bound: 1 MiB for 8 connections gives two segments of 524288 bytes, 100 KiB stays
// whole, and 64 connections on 1 TiB still give 32.
TEST(SegmentPlan, SizesAndConnections) {
  struct Case {
    int64_t size;
    int conns;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // empty: only the count is checked
    size_t count;
  };
  // The last segment takes what the division leaves over: 10000001 / 3 is 3333333 with remainder
  // 2, so the third range holds 3333335 bytes.
  const Case cases[] = {
      {10 << 20, 8, {}, 8},
      {1 << 20, 8, {{0, 524287}, {524288, 1048575}}, 2},
      {100 << 10, 8, {{0, 102399}}, 1},
      {10000001, 3, {{0, 3333332}, {3333333, 6666665}, {6666666, 10000000}}, 3},
      {int64_t(1) << 40, 64, {}, 32},
  };
  for (const auto& c : cases) {
    auto segs = planSegments(c.size, c.conns);
    ASSERT_EQ(segs.size(), c.count) << c.size;
    EXPECT_EQ(segs.front()->Start, 0);
    EXPECT_EQ(segs.back()->End, c.size - 1);
    // Pos is the next byte to fetch, so a fresh plan has it equal to Start in each segment.
    for (size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i]->Pos, segs[i]->Start);
      if (i > 0) {
        EXPECT_EQ(segs[i]->Start, segs[i - 1]->End + 1);
      }
      if (!c.ranges.empty()) {
        EXPECT_EQ(segs[i]->Start, c.ranges[i].first);
        EXPECT_EQ(segs[i]->End, c.ranges[i].second);
      }
    }
    // 10 MiB over 8 connections divides evenly: 10485760 / 8 = 1310720 bytes each.
    if (c.size == (10 << 20)) {
      EXPECT_EQ(segs[0]->End + 1, 1310720);
    }
  }
}

// With nothing idle to hand out, pickSegment halves an active range, but only if at least 1048576
// bytes of it are still to be fetched. The two cases sit on either side of that limit.
TEST(SegmentPlan, IdleWorkersSplitTheLargestActiveRangeFromOneMiB) {
  for (auto [remaining, splits] :
       {std::pair{int64_t(1048576), true}, std::pair{int64_t(1048575), false}}) {
    Download d;
    d.Resumable = true;
    d.Size = 10 << 20;
    // The first segment is finished, which shows as Pos one past End (100 and 99). The second is
    // active and has fetched nothing yet, so all of `remaining` is left in it.
    d.Segments = {std::make_shared<Segment>(Segment{0, 99, 100, false}),
                  std::make_shared<Segment>(Segment{100, 100 + remaining - 1, 100, true})};
    auto got = pickSegment(d);
    ASSERT_EQ(got != nullptr, splits) << remaining;
    if (!splits) continue;
    // The new segment gets the back half and the old one is shortened in place. For 1048576 bytes
    // left from offset 100, the old range now ends at 524387 and the new one runs from 524388 to
    // 1048675.
    EXPECT_EQ(got->Start, 100 + remaining / 2);
    EXPECT_EQ(got->End, 100 + remaining - 1);
    EXPECT_EQ(d.Segments[1]->End, 100 + remaining / 2 - 1);
    EXPECT_TRUE(got->active);
  }
  // An idle unfinished segment comes first; a finished one is never picked.
  Download d;
  d.Resumable = true;
  d.Size = 300;
  d.Segments = {std::make_shared<Segment>(Segment{0, 99, 100, false}),
                std::make_shared<Segment>(Segment{100, 299, 150, false})};
  // Picking a segment marks it active, so the second call finds nothing idle, and the 150 bytes
  // left in the active one are too few to split.
  EXPECT_EQ(pickSegment(d), d.Segments[1]);
  EXPECT_EQ(pickSegment(d), nullptr);
}

// A file server with the faults a transfer must survive.
struct Served {
  std::string body;
  std::string etag = "\"v1\"";
  std::string lastMod = "Sun, 06 Nov 1994 08:49:37 GMT";
  bool ranges = true;
  bool length = true;
  // Each request takes one off the counter and fails while the old value was above zero, so 3
  // fails exactly three requests. The count then runs on below zero, which has no effect.
  std::atomic<int> failFirst{0};         // answer this many requests with 503
  std::atomic<bool> ignoreRange{false};  // answer ranged requests with the whole file
  std::atomic<int> cutAfter{-1};         // end this many bodies early (then behave)
  std::atomic<bool> stall{false};        // send headers, then nothing
};

// Answers `path` according to the switches in `f`. The handler keeps a reference, so `f` must
// outlive the server's threads, and a switch changed after registration applies to later requests.
// A 503 is decided before the range is even read; stalling and cutting come last, once the headers
// are built.
void serve(FakeHttpServer& server, const std::string& path, Served& f) {
  server.on(path, [&f](const FakeRequest& r, FakeConnection& c) {
    if (f.failFirst.fetch_sub(1) > 0) {
      c.sendResponse(503, {}, "busy");
      return;
    }
    // `to` is inclusive, as in the Range header, so without a range the slice runs from 0 to size
    // - 1.
    int64_t size = static_cast<int64_t>(f.body.size()), from = 0, to = size - 1;
    std::string range = r.header("Range");
    // If-Range that names another version asks for the whole file.
    const std::string ifRange = r.header("If-Range");
    bool partial = f.ranges && !f.ignoreRange && !range.empty() &&
                   (ifRange.empty() || ifRange == f.etag || ifRange == f.lastMod);
    if (partial) {
      // Skips the six characters of "bytes=". For "bytes=1000-" the tail is empty and `to` stays
      // at the last byte; an end past the file is clamped to it.
      std::string spec = range.substr(6);
      from = std::stoll(spec.substr(0, spec.find('-')));
      std::string tail = spec.substr(spec.find('-') + 1);
      if (!tail.empty()) to = std::min<int64_t>(to, std::stoll(tail));
      if (from >= size) {
        c.sendResponse(416, {}, "");
        return;
      }
    }
    std::string slice =
        f.body.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
    HeaderList h{{"ETag", f.etag}, {"Last-Modified", f.lastMod}};
    if (f.ranges) h.emplace_back("Accept-Ranges", "bytes");
    if (partial) {
      h.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                          "/" + std::to_string(size));
    }
    std::string head =
        std::string("HTTP/1.1 ") + (partial ? "206 Partial Content" : "200 OK") + "\r\n";
    for (auto& [k, v] : h) head += k + ": " + v + "\r\n";
    // Without a Content-Length the client can tell the end of the body only by the connection
    // closing.
    if (f.length)
      head += "Content-Length: " + std::to_string(slice.size()) + "\r\n";
    else
      c.close();
    head += "\r\n";
    if (f.stall) {
      c.send(head);
      c.hold();
      return;
    }
    // Content-Length still announces the full slice while half of it is sent, so the client can
    // tell that the body is incomplete.
    if (f.cutAfter.fetch_sub(1) > 0) {
      c.send(head + slice.substr(0, slice.size() / 2));
      c.reset();
      return;
    }
    c.send(head + slice);
  });
}

// The same seed gives the same bytes in each run, and different seeds give bodies that can be told
// apart. Random content also makes a range written at the wrong offset show up in the comparison,
// which a repeating pattern could hide.
std::string randomBody(size_t n, uint64_t seed = 7) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(gen());
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so `home` exists by the time settings() asks
  // for its path. Moving `engine` above `home` would break this.
  TransferTest() : engine(home.path(), settings()) {
    // Stands in for the real wait between retries: it notes the delay and returns at once, so
    // tests can check a backoff of many seconds without spending them. The result is false once
    // the token is cancelled.
    engine.sleeper = [this](const CancelToken& ctx, std::chrono::milliseconds d) {
      waits.push_back(d);
      return !ctx.cancelled();
    };
  }

  Config settings() {
    Config cfg = test::directSettings(home.path() + "/dl");
    cfg.Conns = 4;
    return cfg;
  }

  // Leaves Probed unset, so execute() first asks for "bytes=0-0" to learn the size and whether
  // ranges work.
  std::shared_ptr<Download> entry(const std::string& url, const std::string& name = "f.bin") {
    auto d = std::make_shared<Download>();
    d->URL = url;
    d->FileName = name;
    d->Dir = home.path() + "/dl";
    d->Kind = "http";
    d->ensureLim();
    return d;
  }

  // An entry whose probe is done: the server serves ranges of a file of `size` bytes.
  std::shared_ptr<Download> probedEntry(const std::string& url, int64_t size) {
    auto d = entry(url);
    // Skips the probe, so the first request the server records is already one for data. Tests that
    // look at requests().front() depend on this.
    d->Probed = true;
    d->Resumable = true;
    d->Size = size;
    return d;
  }

  std::string finalBytes(const Download& d) { return test::readText(d.finalPath()); }

  Served file, other, third;  // outlive the server's handler threads
  test::TempHome home;
  FakeHttpServer server;
  Engine engine;
  // Delays handed to the sleeper, in the order they were asked for.
  std::vector<std::chrono::milliseconds> waits;
};

// 3 MiB over the 4 configured connections plans four ranges of 786432 bytes. On success the
// segments are cleared and the part path is gone, so only the final file remains.
TEST_F(TransferTest, SegmentedDownloadCompletesWithExactBytes) {
  file.body = randomBody(3 << 20);
  serve(server, "/f.bin", file);
  auto d = entry(server.url("/f.bin"));
  Error err = execute(engine, CancelToken(), *d);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(finalBytes(*d) == file.body);
  EXPECT_EQ(d->Size, 3 << 20);
  EXPECT_TRUE(d->Segments.empty());
  EXPECT_GT(d->Completed, 0);
  EXPECT_FALSE(std::filesystem::exists(d->partPath()));
  // The probe also carries a Range header and would inflate the count, so "bytes=0-0" is left out.
  int ranged = 0;
  for (const auto& r : server.requests())
    ranged += r.has("Range") && r.header("Range") != "bytes=0-0";
  EXPECT_GE(ranged, 4) << "every connection fetched its own range";
}

TEST_F(TransferTest, ServersWithoutRangesOrSizeUseOneConnection) {
  for (bool length : {true, false}) {
    SCOPED_TRACE(length ? "no ranges" : "no ranges, no size");
    file.body = randomBody(2 << 20, length ? 1 : 2);
    file.ranges = false;
    file.length = length;
    serve(server, "/plain", file);
    // The server keeps the requests of both rounds, so the second round has to subtract those of
    // the first.
    size_t before = server.requests().size();
    auto d = entry(server.url("/plain"), length ? "a.bin" : "b.bin");
    Error err = execute(engine, CancelToken(), *d);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(finalBytes(*d) == file.body);
    // Holds in the round without Content-Length too, where the size can only come from the number
    // of bytes received.
    EXPECT_EQ(d->Size, 2 << 20);
    EXPECT_EQ(server.requests().size() - before, 2u) << "the probe and one transfer";
  }
}

TEST_F(TransferTest, TransientFailuresAreRetriedWithBackoff) {
  file.body = randomBody(600 << 10);
  file.failFirst = 3;  // three 503 answers, then a body cut short, then success
  file.cutAfter = 1;
  serve(server, "/r", file);
  auto d = probedEntry(server.url("/r"), static_cast<int64_t>(file.body.size()));
  // One connection keeps the four failures in a single sequence. The cut body counts as the
  // fourth, so the wait goes on doubling to 8 s even though that answer had begun to deliver data.
  d->Conns = 1;
  Error err = execute(engine, CancelToken(), *d);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(finalBytes(*d) == file.body);
  std::vector<std::chrono::milliseconds> expected{1s, 2s, 4s, 8s};
  EXPECT_EQ(waits, expected);
  EXPECT_TRUE(startsWith(d->note, "retry 4/6: ")) << d->note;
}

TEST_F(TransferTest, BackoffSequenceAndRetryLimit) {
  file.body = randomBody(100 << 10);
  serve(server, "/busy", file);
  auto d = probedEntry(server.url("/busy"), static_cast<int64_t>(file.body.size()));
  // Far more failures than one run can use up: a first try and six retries make seven requests,
  // which leaves the server busy for the second execute() below.
  file.failFirst = 100;
  Error err = execute(engine, CancelToken(), *d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "HTTP 503 Service Unavailable");
  // The delay doubles up to 16 s and stays there. The file is below the size at which it would be
  // split, so a single worker produces the whole list.
  std::vector<std::chrono::milliseconds> expected{1s, 2s, 4s, 8s, 16s, 16s};
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(d->note, "retry 6/6: HTTP 503 Service Unavailable");

  // The limit is read from the engine's configuration on the next run, so changing it here is
  // enough.
  engine.cfg.Retries = 0;
  waits.clear();
  EXPECT_TRUE(execute(engine, CancelToken(), *d));
  EXPECT_TRUE(waits.empty()) << "with no retries the first failure is final";
}

TEST_F(TransferTest, ClientErrorsAreNotRetried) {
  // The probe has to succeed, announcing 2000000 bytes, so that the 404 meets the transfer itself
  // and not the probe.
  server.on("/gone", [](const FakeRequest& r, FakeConnection& c) {
    if (r.header("Range") == "bytes=0-0") {
      c.sendResponse(206, {{"Content-Range", "bytes 0-0/2000000"}}, "x");
    } else {
      c.sendResponse(404, {}, "");
    }
  });
  auto d = entry(server.url("/gone"));
  Error err = execute(engine, CancelToken(), *d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "HTTP 404 Not Found");
  EXPECT_TRUE(waits.empty());
}

TEST_F(TransferTest, AFileThatChangesRestartsOnceThenFails) {
  file.body = randomBody(2 << 20);
  serve(server, "/c", file);
  auto d = entry(server.url("/c"));
  // Half of the file is fetched as if by an earlier run.
  d->Probed = true;
  d->Resumable = true;
  d->Size = 2 << 20;
  d->ETag = "\"v1\"";
  // The first segment is complete and the second untouched. The part file below matches: 1 MiB of
  // real bytes, then zeros up to the full 2 MiB, because a part file of another length would be
  // thrown away.
  d->Segments = {std::make_shared<Segment>(Segment{0, (1 << 20) - 1, 1 << 20, false}),
                 std::make_shared<Segment>(Segment{1 << 20, (2 << 20) - 1, 1 << 20, false})};
  test::writeText(d->partPath(), file.body.substr(0, 1 << 20) + std::string(1 << 20, '\0'));
  // A 200 in reply to a range means the old progress cannot be used. The restart meets the same
  // answer, and the second time it becomes the error.
  file.ignoreRange = true;  // every range is answered with the whole (new) file
  Error err = execute(engine, CancelToken(), *d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "the file changed on the server");

  // A server that honours If-Range answers a resume of the old version with the whole new
  // one: the restart from zero completes the new file.
  other.body = randomBody(2 << 20, 99);
  other.etag = "\"v2\"";
  serve(server, "/c2", other);
  // Reuses the same entry, so each field the failed run may have changed is set back to that of a
  // half-fetched file. The stored tag "v1" no longer matches the served "v2", which makes serve()
  // ignore the range and send everything.
  d->URL = server.url("/c2");
  d->Segments = {std::make_shared<Segment>(Segment{0, (2 << 20) - 1, 1 << 20, false})};
  d->Probed = true;
  d->Size = 2 << 20;
  d->ETag = "\"v1\"";
  err = execute(engine, CancelToken(), *d);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(finalBytes(*d) == other.body);
}

// HTTP allows only a strong validator in If-Range, so a tag starting with W/ must give way to the
// Last-Modified date.
TEST_F(TransferTest, WeakETagIsNeverSentAsIfRange) {
  file.body = randomBody(1 << 20);
  file.etag = "W/\"weak\"";
  serve(server, "/w", file);
  auto d = probedEntry(server.url("/w"), 1 << 20);
  d->ETag = file.etag;
  d->LastMod = file.lastMod;
  // 1000 bytes are done and 1047576 are left, just under the 1 MiB needed for a split. Idle
  // workers therefore cannot shorten this range, and the request must be exactly
  // "bytes=1000-1048575".
  d->Segments = {std::make_shared<Segment>(Segment{0, (1 << 20) - 1, 1000, false})};
  test::writeText(d->partPath(), file.body.substr(0, 1000) + std::string((1 << 20) - 1000, '\0'));
  ASSERT_FALSE(execute(engine, CancelToken(), *d));
  EXPECT_TRUE(finalBytes(*d) == file.body);
  auto first = server.requests().front();
  EXPECT_EQ(first.header("Range"), "bytes=1000-1048575");
  EXPECT_EQ(first.header("If-Range"), file.lastMod);
}

TEST_F(TransferTest, PauseDuringAStalledReadStopsAtOnceAndKeepsProgress) {
  file.body = randomBody(2 << 20);
  serve(server, "/s", file);
  auto d = probedEntry(server.url("/s"), 2 << 20);
  file.stall = true;
  CancelToken token;
  std::chrono::steady_clock::time_point cancelledAt;
  // Waits until a request has arrived, then 50 ms more so that the worker is likely to be blocked
  // reading a body that never comes. The time is taken just before the cancel, so the limit below
  // covers the whole way out.
  std::thread pauser([&] {
    server.waitForRequests(1, 5s);
    std::this_thread::sleep_for(50ms);
    cancelledAt = std::chrono::steady_clock::now();
    token.cancel();
  });
  Error err = execute(engine, token, *d);
  auto returned = std::chrono::steady_clock::now();
  // Joining comes before `cancelledAt` is read, because the other thread writes it.
  pauser.join();
  EXPECT_EQ(err.kind(), ErrorKind::cancelled);
  EXPECT_LT(returned - cancelledAt, 100ms);
  // The segments and the part file are what a later resume needs, while the open file itself has
  // been let go.
  EXPECT_FALSE(d->Segments.empty());
  EXPECT_TRUE(std::filesystem::exists(d->partPath()));
  EXPECT_EQ(d->file, nullptr);
}

TEST_F(TransferTest, PartFileOfTheWrongLengthStartsOver) {
  file.body = randomBody(1 << 20);
  serve(server, "/p", file);
  auto d = probedEntry(server.url("/p"), 1 << 20);
  d->Segments = {std::make_shared<Segment>(Segment{0, (1 << 20) - 1, 5000, false})};
  test::writeText(d->partPath(), "short");  // claims 5000 bytes it does not hold
  ASSERT_FALSE(execute(engine, CancelToken(), *d));
  EXPECT_TRUE(finalBytes(*d) == file.body);
  // The 5000 claimed bytes are dropped and the file is planned afresh: 1 MiB makes two halves, and
  // the first ends at 524287.
  EXPECT_EQ(server.requests().front().header("Range"), "bytes=0-524287");
}

TEST_F(TransferTest, ANewDownloadNeverWritesIntoAFileAtItsPartPath) {
  const std::string dir = home.path() + "/dl";
  auto add = [&](const std::string& path) {
    AddItem item;
    item.URL = server.url(path);
    return engine.Add({item}, false, "", 0, 0)[0];
  };
  // A finished download whose name ends in ".part", then the same name without it.
  Served& finished = other;
  Served& later = third;
  finished.body = randomBody(300 << 10, 1);
  later.body = randomBody(200 << 10, 2);
  serve(server, "/doc2.pdf.part", finished);
  serve(server, "/doc2.pdf", later);
  auto first = add("/doc2.pdf.part");
  ASSERT_FALSE(execute(engine, CancelToken(), *first));
  auto second = add("/doc2.pdf");
  ASSERT_FALSE(execute(engine, CancelToken(), *second));
  EXPECT_TRUE(test::readText(dir + "/doc2.pdf.part") == finished.body);
  // "doc2.pdf" itself is free, but its part path would be "doc2.pdf.part", the finished first
  // download. Both paths have to be free for a name to be used.
  EXPECT_EQ(second->FileName, "doc2 (1).pdf");
  EXPECT_TRUE(finalBytes(*second) == later.body);

  // A file that appears at the part path of a download without progress belongs to someone
  // else: it stays as it is and the download takes the next free name.
  file.body = randomBody(100 << 10, 3);
  serve(server, "/f.bin", file);
  auto d = add("/f.bin");
  // Written after the entry was added under its plain name, so execute() has to check the part
  // path again and rename the entry itself.
  test::writeText(dir + "/f.bin.part", "mine");
  ASSERT_FALSE(execute(engine, CancelToken(), *d));
  EXPECT_EQ(test::readText(dir + "/f.bin.part"), "mine");
  EXPECT_EQ(d->FileName, "f (1).bin");
  EXPECT_TRUE(finalBytes(*d) == file.body);
}

TEST_F(TransferTest, APartialAnswerWithoutItsContentRangeIsAnotherFile) {
  file.body = randomBody(2 << 20);
  // The probe is answered properly; every later range comes back as 206 without Content-Range
  // and from the wrong offset.
  server.on("/nr", [this](const FakeRequest& r, FakeConnection& c) {
    const std::string range = r.header("Range");
    if (range == "bytes=0-0") {
      c.sendResponse(206, {{"Content-Range", "bytes 0-0/" + std::to_string(file.body.size())}},
                     file.body.substr(0, 1));
      return;
    }
    const size_t dash = range.find('-');
    const size_t from = std::stoul(range.substr(6, dash - 6));
    const size_t to =
        dash + 1 < range.size() ? std::stoul(range.substr(dash + 1)) : file.body.size() - 1;
    // The length is what was asked for but the bytes always start at offset 0, so checking the
    // length alone would accept wrong data for each range after the first.
    c.sendResponse(206, {}, file.body.substr(0, to - from + 1));
  });
  auto d = entry(server.url("/nr"));
  Error err = execute(engine, CancelToken(), *d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "the file changed on the server");
  EXPECT_FALSE(std::filesystem::exists(d->finalPath()));
}

TEST_F(TransferTest, NoWorkerIsWaitedForOnceEveryByteIsWritten) {
  // One segment: one worker, nothing staggered to wait for. Many segments from a fast server:
  // the first workers fetch them all, and the ones still in their stagger (up to 31 × 120 ms)
  // are let go at once.
  struct Case {
    int64_t size;
    int conns;
  };
  // 256 KiB is a single segment, while 16 MiB over 32 connections makes 32 segments of 524288
  // bytes. Waiting out the full stagger would take 31 × 120 ms = 3720 ms, well over the 2500 ms
  // allowed.
  for (const Case& c : {Case{256 << 10, 8}, Case{16 << 20, 32}}) {
    SCOPED_TRACE(c.size);
    // Each round has its own Served, so a handler still busy with the first body is not disturbed
    // when the second is filled in.
    Served& f = c.conns == 8 ? other : third;
    f.body = randomBody(static_cast<size_t>(c.size), static_cast<uint64_t>(c.conns));
    const std::string path = "/w" + std::to_string(c.conns);
    serve(server, path, f);
    auto d = probedEntry(server.url(path), c.size);
    d->FileName = "w" + std::to_string(c.conns);
    d->Conns = c.conns;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(execute(engine, CancelToken(), *d));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    EXPECT_TRUE(finalBytes(*d) == f.body);
  }
}

TEST_F(TransferTest, AStolenRangeEndsItsVictimsConnection) {
  // The first half is sent slowly, everything else at once: the second worker finishes its
  // half, takes the back half of what the first still has to fetch, and the first stops at
  // its new end instead of reading on to where its request ended.
  constexpr int64_t kSize = 8 << 20, kHalf = kSize / 2;
  file.body = randomBody(kSize);
  // Shared with the handler, which may outlive this test's locals.
  struct Seen {
    std::atomic<int64_t> sent{0};
    std::atomic<bool> closed{false};
  };
  auto seen = std::make_shared<Seen>();
  server.on("/steal", [this, seen](const FakeRequest& r, FakeConnection& c) {
    const std::string range = r.header("Range");
    const size_t dash = range.find('-');
    const int64_t from = std::stoll(range.substr(6, dash - 6));
    const int64_t to = std::stoll(range.substr(dash + 1));
    const std::string slice =
        file.body.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
    std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                       std::to_string(from) + "-" + std::to_string(to) + "/" +
                       std::to_string(kSize) +
                       "\r\nContent-Length: " + std::to_string(slice.size()) + "\r\n\r\n";
    // Only the range starting at 0 is slow. The second half and any stolen piece start elsewhere
    // and are sent in one go.
    if (from != 0) {
      c.send(head + slice);
      return;
    }
    c.send(head);
    for (size_t at = 0; at < slice.size(); at += 32 << 10) {  // 1 MiB/s
      // A failed send is how the handler learns that the client has hung up.
      if (!c.send(std::string_view(slice).substr(at, 32 << 10))) {
        seen->closed = true;
        return;
      }
      seen->sent += 32 << 10;
      c.sleepFor(31ms);
    }
  });
  auto d = probedEntry(server.url("/steal"), kSize);
  d->Conns = 2;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(execute(engine, CancelToken(), *d));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(finalBytes(*d) == file.body);
  // Reading on to the old end would take 4 s at this rate.
  EXPECT_LT(took, 3200ms);
  // The handler notices the closed connection only at a later send, possibly after execute() has
  // returned, so this is polled.
  EXPECT_TRUE(eventually([&] { return seen->closed.load(); }, 2s)) << "the connection was kept";
  // The first range is 4 MiB and should stop near 2 MiB or earlier. Allowing up to 3 MiB leaves
  // room for bytes that were sent but never read by the client.
  EXPECT_LT(seen->sent.load(), kHalf - (1 << 20));
}

TEST_F(TransferTest, AFailedFinalFlushKeepsThePartFileForAResume) {
  file.body = randomBody(2 << 20);
  serve(server, "/flush", file);
  auto d = probedEntry(server.url("/flush"), 2 << 20);
  // Fails the flush of part files only; syncing other paths still succeeds.
  File::syncFault = [](const std::string& path) {
    return endsWith(path, ".part") ? Error::failure("sync: Input/output error") : Error();
  };
  Error err = execute(engine, CancelToken(), *d);
  // The hook is static and would outlive this test, so it is cleared before an assertion can leave
  // the function.
  File::syncFault = nullptr;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "disk write failed: sync: Input/output error");
  EXPECT_TRUE(std::filesystem::exists(d->partPath()));
  EXPECT_FALSE(std::filesystem::exists(d->finalPath()));
  ASSERT_FALSE(d->Segments.empty());
  // Counted before the second run, which must finish from the part file alone. The entry is
  // already probed, so not even a probe is expected.
  const size_t requests = server.requests().size();

  ASSERT_FALSE(execute(engine, CancelToken(), *d));
  EXPECT_TRUE(finalBytes(*d) == file.body);
  EXPECT_EQ(server.requests().size(), requests) << "the resume had nothing left to fetch";
}

}  // namespace
}  // namespace quenvar
