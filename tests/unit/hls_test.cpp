// The HLS download against a scripted server: the transfer, the work folder, the join and the
// ffmpeg calls (a stand-in program records them), and the faults a stream can meet.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "config/config.hpp"
#include "engine/engine.hpp"
#include "hls/decrypt.hpp"
#include "hls/download.hpp"
#include "support/engine_fixture.hpp"
#include "support/fake_http_server.hpp"
#include "support/hls_streams.hpp"
#include "support/temp_home.hpp"
#include "support/test_bytes.hpp"
#include "transfer/execute.hpp"

namespace quenvar {
namespace {

using test::randomBytes;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeConnection;
using test::FakeHttpServer;
using test::FakeRequest;
using test::HeaderList;

using test::aesEncrypt;
using test::hexOf;
using test::sequenceIV;

// Only the last byte decides how much padding goes. The bytes before it are x, which strict PKCS#7
// checking would refuse, and such a segment must still decrypt.
TEST(HlsDecrypt, LenientPaddingAndBadInput) {
  const std::string key = randomBytes(16, 1), iv = randomBytes(16, 2);
  struct Case {
    std::string name;
    std::string plainEnd;  // the last bytes of a 32-byte plain text, encrypted without padding
    size_t kept;
  };
  // The plain text is 32 bytes, so a last byte of 4 keeps 28 and a last byte of 16 keeps 16. Zero
  // and 17 lie outside 1 to 16, the lengths a padding can have, so they count as data and all 32
  // bytes stay.
  const Case cases[] = {
      {"0x04 drops four bytes", std::string(3, 'x') + "\x04", 28},
      {"0x00 keeps everything", std::string(3, 'x') + '\0', 32},
      {"0x11 keeps everything", std::string(3, 'x') + "\x11", 32},
      {"0x10 drops the whole last block", std::string(3, 'x') + "\x10", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain = randomBytes(28, 3) + c.plainEnd;
    std::string data = aesEncrypt(plain, key, iv);
    // The plain text already fills two blocks, so the encryption appended a third that holds
    // nothing but padding. Cutting back to 32 bytes makes the chosen last byte of the plain text
    // act as the padding length.
    data.resize(32);  // without the padding block aesEncrypt() added
    ASSERT_FALSE(decryptCBC(data, key, iv));
    EXPECT_EQ(data, plain.substr(0, c.kept));
  }
  // With regular padding, five bytes of text and eleven of padding make one block, and the five
  // come back.
  std::string data = aesEncrypt("hello", key, iv);
  EXPECT_EQ(decryptCBC(data, key, iv).message(), "");
  EXPECT_EQ(data, "hello");

  // CBC works on whole 16-byte blocks, so 31 bytes cannot be a complete segment. An IV one byte
  // short gives the same message, while a key of the wrong length is reported with its size.
  std::string odd = randomBytes(31, 4);
  EXPECT_EQ(decryptCBC(odd, key, iv).message(), "bad encrypted segment");
  std::string block = randomBytes(32, 5);
  EXPECT_EQ(decryptCBC(block, key, iv.substr(0, 15)).message(), "bad encrypted segment");
  EXPECT_EQ(decryptCBC(block, randomBytes(17, 6), iv).message(), "aes: invalid key size 17");
  for (size_t size : {24u, 32u}) {
    const std::string longKey = randomBytes(size, 7);
    std::string sealed = aesEncrypt("longer keys select AES-192 and AES-256", longKey, iv);
    ASSERT_FALSE(decryptCBC(sealed, longKey, iv)) << size;
    EXPECT_EQ(sealed, "longer keys select AES-192 and AES-256");
  }
}

// The incremental decrypter has to carry incomplete blocks from one call to the next. The sizes
// sit around the 16-byte block edge, where a carry mistake would show, and the fixed seed makes
// each run cut the data at the same places.
TEST(HlsDecrypt, PiecesGiveTheSameBytesAsTheWhole) {
  const std::string key = randomBytes(16, 8), iv = randomBytes(16, 9);
  std::mt19937 gen(10);
  for (size_t size : {0u, 1u, 15u, 16u, 17u, 4095u, 100000u}) {
    const std::string plain = randomBytes(size, size);
    const std::string sealed = aesEncrypt(plain, key, iv);
    CBCDecrypter dec;
    ASSERT_FALSE(dec.start(key, iv));
    std::string out;
    for (size_t at = 0; at < sealed.size();) {
      // Pieces are 0 to 39 bytes long, so some are empty, some stay inside a block and some span
      // several. An empty piece leaves the position where it was, and the loop simply draws again.
      const size_t n = std::min<size_t>(sealed.size() - at, gen() % 40);
      dec.update(sealed.data() + at, n, out);
      at += n;
    }
    // The padding can be recognised only when the input has ended, so out is complete after
    // finish() and not before.
    ASSERT_FALSE(dec.finish(out));
    // Comparing inside EXPECT_TRUE keeps a failure from printing up to 100000 random bytes. The
    // other tests with large bodies do the same.
    EXPECT_TRUE(out == plain) << size;
  }
}

// A stand-in for ffmpeg on PATH, or none at all: PATH holds only a folder of the test's own.
class ProgramPath {
 public:
  // The old value is copied before setenv() runs, because the pointer from getenv() may stop being
  // valid once the variable changes. PATH is replaced and not extended, so an ffmpeg installed on
  // the machine cannot be found by accident.
  explicit ProgramPath(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit a PATH
  // into a deleted folder.
  ~ProgramPath() { ::setenv("PATH", old_.c_str(), 1); }

  // An ffmpeg that writes its arguments, one a line, to `log`, then copies every input given
  // with -i, one after another, to its last argument and exits with `status`. With a `gate` it
  // creates `gate`.wait after the copy and waits for `gate` to exist before it exits.
  void fakeFFmpeg(const std::string& log, int status = 0, const std::string& gate = "") const {
    const std::string path = dir_ + "/ffmpeg";
    // The marker file appears after the copy, so a test that sees it knows that the output is
    // written while the program is still running. The test then controls the end by creating the
    // gate file.
    const std::string wait = gate.empty() ? ""
                                          : ": > '" + gate + ".wait'\nwhile [ ! -e '" + gate +
                                                "' ]; do sleep 0.02; done\n";
    // The log is written by one redirection around the loop, so each run replaces the log of the
    // run before. Inputs are gathered as quoted words in one string, which eval splits again, so
    // paths with spaces survive. The cat program has its full path because PATH holds only the
    // test's folder. The log and gate paths are put between single quotes and must not contain
    // one.
    test::writeText(path,
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                        log +
                        "'\n"
                        "out=; prev=; ins=\n"
                        "for a in \"$@\"; do\n"
                        "  [ \"$prev\" = -i ] && ins=\"$ins '$a'\"\n"
                        "  prev=$a; out=$a\n"
                        "done\n"
                        "eval /bin/cat $ins > \"$out\"\n" +
                        wait + "exit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
  }

 private:
  std::string dir_, old_;
};

// Static files with byte ranges, and faults by path. The server's handlers read it under `mu`
// only, so a test may change it between downloads.
struct Site {
  using Fault = std::function<bool(const FakeRequest&, FakeConnection&)>;  // true: answered

  // Guards the maps and plain settings below. The two counters are atomic because handlers change
  // them after they have let go of the lock.
  std::mutex mu;
  std::map<std::string, std::string> files;
  // Looked up by exact path. An empty function counts as no fault, and a fault that returns false
  // leaves the request to the normal answer.
  std::map<std::string, Fault> faults;
  // When false, a Range header is ignored and the whole body goes out with status 200, as servers
  // without range support do.
  bool ranges = true;
  std::chrono::milliseconds delay{0};
  // Called by the handler before the answer and outside mu, possibly from several threads at once,
  // so it must do its own locking.
  std::function<void(const FakeRequest&)> onRequest;
  std::atomic<int> inFlight{0}, mostInFlight{0};

  // The change runs with mu held, and the mutex is not recursive: calling set() or publish() from
  // inside it would deadlock.
  void set(const std::function<void(Site&)>& change) {
    std::lock_guard lock(mu);
    change(*this);
  }
};

// Joins a scripted site, an engine with its home in a temporary folder and a PATH without ffmpeg.
// A test publishes files, builds a Download with stream(), passes it to runHLS() and then looks at
// the disk, the counters and the requests the server saw.
class HlsTest : public ::testing::Test {
 protected:
  HlsTest() : engine(home.path(), settings()) {
    // Retry waits are recorded instead of slept, so a test can compare the whole series without
    // taking seconds. Workers call this from their own threads, hence the lock. Returning false
    // after a cancel reports the wait as cut short.
    engine.sleeper = [this](const CancelToken& ctx, std::chrono::milliseconds d) {
      std::lock_guard lock(waitsMu);
      waits.push_back(d);
      return !ctx.cancelled();
    };
  }

  // Runs while the engine member is being initialised, so it may use home, which already exists,
  // but must not touch engine.
  Config settings() {
    Config cfg = test::directSettings(home.path() + "/dl");
    cfg.Conns = 4;
    return cfg;
  }

  // Stores a body and installs its handler. The handler looks the body up at each request, so
  // publishing a path again replaces the content seen by later requests.
  void publish(const std::string& path, std::string body) {
    {
      std::lock_guard lock(site.mu);
      site.files[path] = std::move(body);
    }
    server.on(path, [this, path](const FakeRequest& r, FakeConnection& c) {
      std::string body;
      Site::Fault fault;
      std::function<void(const FakeRequest&)> onRequest;
      std::chrono::milliseconds delay;
      bool ranges;
      {
        // Everything the answer needs is copied under the lock and used after it is released. A
        // fault may block and a delay sleeps; holding mu meanwhile would serialise the requests
        // and stop the test from changing the site.
        std::lock_guard lock(site.mu);
        body = site.files[path];
        if (auto it = site.faults.find(path); it != site.faults.end()) fault = it->second;
        onRequest = site.onRequest;
        delay = site.delay;
        ranges = site.ranges;
      }
      if (onRequest) onRequest(r);
      const int now = site.inFlight.fetch_add(1) + 1;
      // Raises the maximum without a lock. With now = 3 and most = 2 the exchange stores 3, but
      // most still holds 2, so the loop goes round again; that exchange fails, loads 3 into most
      // and ends the loop. If another thread has stored a higher value, the failed exchange picks
      // it up in the same way.
      for (int most = site.mostInFlight.load(); now > most;) {
        site.mostInFlight.compare_exchange_weak(most, now);
      }
      // The sleep lies between the two counter changes, so requests that run in parallel really
      // overlap in the count.
      if (delay.count() > 0) c.sleepFor(delay);
      if (!fault || !fault(r, c)) answer(body, ranges, r, c);
      site.inFlight.fetch_sub(1);
    });
  }

  static void answer(const std::string& body, bool ranges, const FakeRequest& r,
                     FakeConnection& c) {
    // Understands one closed range. "bytes=600-4599" has its dash at position 9, which gives from
    // = 600 and to = 4599, both inclusive and so 4000 bytes. The end is clamped to the last byte.
    // The body must not be empty and the start must lie inside it.
    const std::string range = r.header("Range");
    if (range.empty() || !ranges) {
      c.sendResponse(200, {}, body);
      return;
    }
    const size_t dash = range.find('-');
    const size_t from = std::stoul(range.substr(6, dash - 6));
    const size_t to = std::min(body.size() - 1, size_t(std::stoul(range.substr(dash + 1))));
    c.sendResponse(206,
                   {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                          "/" + std::to_string(body.size())}},
                   body.substr(from, to - from + 1));
  }

  // A media playlist of `segments` plain segments at /s/<i>.ts with random bodies; returns
  // their joined bytes.
  std::string plainStream(const std::string& playlist, int segments, size_t size = 20000) {
    // Body i is size + i bytes long and has its own seed, so a swapped or repeated segment changes
    // the joined bytes. Segment i therefore starts at size * i + i * (i - 1) / 2, which several
    // tests use to cut it out again. A second call with another size replaces the bodies under the
    // same /s/ paths.
    std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n", joined;
    for (int i = 0; i < segments; ++i) {
      std::string body = randomBytes(size + i, 100 + i);
      joined += body;
      publish("/s/" + std::to_string(i) + ".ts", body);
      list += "#EXTINF:1.0,\n/s/" + std::to_string(i) + ".ts\n";
    }
    publish(playlist, list + "#EXT-X-ENDLIST\n");
    return joined;
  }

  // Sets the kind to hls at once, so runHLS() can be called without a probe. The ID is the same
  // each time and names the work folder; a test that needs a separate folder must set another ID.
  std::shared_ptr<Download> stream(const std::string& path, const std::string& name = "v.ts") {
    auto d = std::make_shared<Download>();
    d->ID = "abc123";
    d->URL = server.url(path);
    d->FileName = name;
    d->Dir = home.path() + "/dl";
    d->Kind = "hls";
    d->ensureLim();
    return d;
  }

  std::string workFolder(const Download& d) const { return d.Dir + "/" + d.ID + ".hls"; }

  int segmentRequests(const std::string& prefix = "/s/") const {
    int n = 0;
    // rfind() with position 0 matches at the start of the path only. Refused and repeated requests
    // count too, so this measures traffic and not finished segments.
    for (const auto& r : server.requests()) n += r.path().rfind(prefix, 0) == 0;
    return n;
  }

  // Names are sorted because a directory has no fixed order. A missing directory gives an empty
  // list, so comparing with an empty list means that no file is there, whether or not the folder
  // exists.
  std::vector<std::string> filesIn(const std::string& dir) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of the members matters. home comes first because path and engine are built from it,
  // and it is destroyed last. The recorded waits are declared before the engine, whose sleeper
  // writes to them.
  test::TempHome home;
  ProgramPath path{home.path() + "/bin"};
  std::mutex waitsMu;
  std::vector<std::chrono::milliseconds> waits;
  Site site;  // outlives the server's handler threads
  FakeHttpServer server;
  Engine engine;
};

TEST_F(HlsTest, AProbedPlaylistBecomesOneFileOfItsSegmentsInOrder) {
  const std::string joined = plainStream("/v/index.m3u8", 12);
  // Without a delay a fast worker could finish before the next one starts, and the maximum checked
  // below might stay under four.
  site.set([](Site& s) { s.delay = 30ms; });
  auto d = stream("/v/index.m3u8");
  // Starting as http makes execute() recognise the playlist itself, switch the kind and turn the
  // automatic name index.m3u8 into index.ts.
  d->Kind = "http";  // the probe finds out
  d->AutoName = true;
  Error err = execute(engine, CancelToken(), *d);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(d->Kind, "hls");
  EXPECT_EQ(d->FileName, "index.ts") << "no ffmpeg: the transport stream stays";
  EXPECT_TRUE(test::readText(d->finalPath()) == joined);
  EXPECT_EQ(d->Size, int64_t(joined.size()));
  EXPECT_EQ(d->HLSTotal, 12);
  EXPECT_EQ(d->HLSDone, 12);
  EXPECT_EQ(d->HLSBytes, int64_t(joined.size()));
  EXPECT_GT(d->Completed, 0);
  EXPECT_FALSE(fs::exists(workFolder(*d)));
  EXPECT_EQ(filesIn(d->Dir), std::vector<std::string>{"index.ts"});
  EXPECT_EQ(segmentRequests(), 12);
  EXPECT_EQ(site.mostInFlight.load(), 4) << "the setting conns gives the workers";
  EXPECT_EQ(d->activeConns.load(), 0);
}

TEST_F(HlsTest, AtMostSixteenWorkers) {
  const std::string joined = plainStream("/v/index.m3u8", 40, 1000);
  site.set([](Site& s) { s.delay = 100ms; });
  auto d = stream("/v/index.m3u8");
  // The download asks for 32 connections and there are 40 segments, so neither keeps the number
  // down to 16. The long delay gives all the workers time to overlap.
  d->Conns = 32;
  ASSERT_FALSE(runHLS(engine, CancelToken(), *d));
  EXPECT_TRUE(test::readText(d->finalPath()) == joined);
  EXPECT_EQ(site.mostInFlight.load(), 16);
}

TEST_F(HlsTest, TheBestVariantDecryptsWithRotatingKeysAndSequenceIVs) {
  // A master playlist with CR LF line ends and BANDWIDTH written last: the best variant is the
  // second. Its media playlist starts at sequence 7, rotates keys every two segments and gives
  // one key an explicit IV.
  publish("/v/master.m3u8",
          "#EXTM3U\r\n"
          "#EXT-X-STREAM-INF:RESOLUTION=320x240,BANDWIDTH=300000\r\nlow/index.m3u8\r\n"
          "#EXT-X-STREAM-INF:RESOLUTION=1280x720,BANDWIDTH=3000000\r\nbest/index.m3u8\r\n"
          "#EXT-X-STREAM-INF:RESOLUTION=640x360,BANDWIDTH=900000\r\nmid/index.m3u8\r\n");
  const std::string keys[] = {randomBytes(16, 20), randomBytes(16, 21), randomBytes(16, 22)};
  const std::string explicitIV = randomBytes(16, 23);
  std::string list = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n", joined;
  for (int i = 0; i < 6; ++i) {
    // Segments 0 and 1 use key 0, segments 2 and 3 key 1, and segments 4 and 5 key 2. The key tag
    // is written only before the first of each pair, so the second depends on the tag staying in
    // force.
    const int k = i / 2;
    if (i % 2 == 0) {
      list += "#EXT-X-KEY:METHOD=AES-128,URI=\"/k/" + std::to_string(k) + "\"" +
              (k == 1 ? ",IV=0x" + hexOf(explicitIV) : "") + "\n";
    }
    const std::string plain = randomBytes(5000 + 7 * i, 30 + i);
    joined += plain;
    // Both segments under key 1 use the explicit IV unchanged. The others count from the media
    // sequence, so segment 5 has IV 12, not 5 and not a count that restarts with the key.
    publish("/s/" + std::to_string(i) + ".ts",
            aesEncrypt(plain, keys[k], k == 1 ? explicitIV : sequenceIV(7 + i)));
    list += "#EXTINF:1,\n/s/" + std::to_string(i) + ".ts\n";
  }
  publish("/v/best/index.m3u8", list + "#EXT-X-ENDLIST\n");
  for (int k = 0; k < 3; ++k) publish("/k/" + std::to_string(k), keys[k]);
  auto d = stream("/v/master.m3u8");
  // Several workers may need the same key at the same moment, which puts the single fetch per key,
  // checked below, to the test.
  d->Conns = 8;
  Error err = runHLS(engine, CancelToken(), *d);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(test::readText(d->finalPath()) == joined);
  EXPECT_EQ(d->HLSBytes, int64_t(joined.size())) << "bytes after decryption";
  EXPECT_EQ(segmentRequests("/k/"), 3) << "each key is fetched once";
  EXPECT_EQ(segmentRequests("/v/low/") + segmentRequests("/v/mid/"), 0);
}

// Wrong keys and IVs are permanent faults, so each row must fail without a recorded wait. The HTML
// row stands for a server that answers a key request with a page: its 35 bytes arrive with status
// 200 and are refused for their length.
TEST_F(HlsTest, IVLengthsAndKeysThatAESCannotUse) {
  const std::string key = randomBytes(16, 40), iv = randomBytes(16, 41);
  const std::string plain = randomBytes(3000, 42);
  publish("/s/0.ts", aesEncrypt(plain, key, iv));
  publish("/k/good", key);
  publish("/k/html", "<html><body>forbidden</body></html>");
  publish("/k/denied", key);
  site.set([](Site& s) {
    s.faults["/k/denied"] = [](const FakeRequest&, FakeConnection& c) {
      return c.sendResponse(403, {}, "no");
    };
  });
  struct Case {
    std::string keyPath, ivText, error;
  };
  const std::string ivHex = hexOf(iv);
  // In the first row the extra digit is dropped and the IV stays whole. In the second, 31 digits
  // give 15 bytes, which the decrypter refuses before it touches the segment.
  const Case cases[] = {
      {"/k/good", "0x" + ivHex + "7", ""},  // 33 digits: the odd one is dropped
      {"/k/good", "0x" + ivHex.substr(0, 31), "bad encrypted segment"},
      {"/k/html", "0x" + ivHex, "aes: invalid key size 35"},
      {"/k/denied", "0x" + ivHex, "HTTP 403 Forbidden"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyPath + " " + c.ivText);
    const std::string playlist = "/v/" + std::to_string(n) + ".m3u8";
    publish(playlist, "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + c.keyPath +
                          "\",IV=" + c.ivText + "\n#EXTINF:1,\n/s/0.ts\n#EXT-X-ENDLIST\n");
    auto d = stream(playlist, "v" + std::to_string(n++) + ".ts");
    Error err = runHLS(engine, CancelToken(), *d);
    EXPECT_EQ(err.message(), c.error);
    if (c.error.empty()) {
      EXPECT_TRUE(test::readText(d->finalPath()) == plain);
    }
    EXPECT_TRUE(waits.empty()) << "not retried";
  }
}

TEST_F(HlsTest, SegmentFailuresEndTheDownloadAndKeepFinishedSegments) {
  struct Case {
    std::string name;
    Site::Fault fault;
    std::string error;
    std::vector<std::chrono::milliseconds> waits;
  };
  // Waits grow by a second for each failure of the same segment. The star means that some error
  // must come but its text is not compared.
  const Case cases[] = {
      {"404 is not retried",
       [](const FakeRequest&, FakeConnection& c) { return c.sendResponse(404, {}, ""); },
       "HTTP 404 Not Found",
       {}},
      {"503 is tried five times",
       [](const FakeRequest&, FakeConnection& c) { return c.sendResponse(503, {}, ""); },
       "HTTP 503 Service Unavailable",
       {1s, 2s, 3s, 4s, 5s}},
      {"a reset mid-body is tried five times",
       [](const FakeRequest&, FakeConnection& c) {
         // The header promises 20000 bytes and only 5000 follow before the reset, so the client
         // must notice the short body and not store it as a segment.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(5000, 'x'));
         c.reset();
         return true;
       },
       "*",
       {1s, 2s, 3s, 4s, 5s}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    const std::string playlist = "/v/" + std::to_string(n) + ".m3u8";
    plainStream(playlist, 6, 3000);
    site.set([&](Site& s) { s.faults = {{"/s/4.ts", c.fault}}; });
    auto d = stream(playlist, "v" + std::to_string(n++) + ".ts");
    // The counter has already moved on, so playlists 0, 1 and 2 belong to id1, id2 and id3. The
    // resume at the end depends on this pairing.
    d->ID = "id" + std::to_string(n);
    // One worker takes the segments in order, so exactly 0 to 3 are stored when segment 4 fails
    // and segment 5 is not asked for. With more workers the list of files would vary.
    d->Conns = 1;
    Error err = runHLS(engine, CancelToken(), *d);
    ASSERT_TRUE(err);
    if (c.error != "*") {
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_EQ(waits, c.waits);
    // Segments 0 to 3 stay for a resume; nothing was joined.
    EXPECT_EQ(filesIn(workFolder(*d)),
              (std::vector<std::string>{"000000.seg", "000001.seg", "000002.seg", "000003.seg"}));
    EXPECT_EQ(d->HLSDone, 4);
    EXPECT_FALSE(fs::exists(d->partPath()));
    EXPECT_FALSE(fs::exists(d->finalPath()));
  }
  // Once the segment comes back the resume fetches only what is missing.
  site.set([](Site& s) { s.faults.clear(); });
  auto d = stream("/v/2.m3u8", "v2.ts");
  d->ID = "id3";
  const int before = segmentRequests();
  ASSERT_FALSE(runHLS(engine, CancelToken(), *d));
  // Segments 4 and 5 are missing, and the four on disk are not requested again.
  EXPECT_EQ(segmentRequests() - before, 2);
}

TEST_F(HlsTest, AResetOnceIsRetried) {
  const std::string joined = plainStream("/v/index.m3u8", 3, 30000);
  std::atomic<int> resets{1};
  site.set([&resets](Site& s) {
    s.faults["/s/1.ts"] = [&resets](const FakeRequest&, FakeConnection& c) {
      // fetch_sub() returns the value before the subtraction: 1 for the first request, which gets
      // the reset, then 0 or less, which hands the request to the normal answer.
      if (resets.fetch_sub(1) <= 0) return false;
      // The promised length is the true size of segment 1, 30000 + 1, so only the missing bytes
      // give the fault away.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 30001\r\n\r\n" + std::string(10000, 'x'));
      c.reset();
      return true;
    };
  });
  auto d = stream("/v/index.m3u8");
  ASSERT_FALSE(runHLS(engine, CancelToken(), *d));
  EXPECT_TRUE(test::readText(d->finalPath()) == joined) << "the cut body left nothing behind";
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{1s});
}

TEST_F(HlsTest, APauseEndsTheWaitBetweenAttemptsAtOnce) {
  plainStream("/v/index.m3u8", 2);
  site.set([](Site& s) {
    s.faults["/s/1.ts"] = [](const FakeRequest&, FakeConnection& c) {
      return c.sendResponse(503, {}, "");
    };
  });
  // This test needs a wait that takes real time and that a cancel can interrupt, so the recording
  // sleeper is replaced.
  engine.sleeper = [](const CancelToken& ctx, std::chrono::milliseconds d) {
    return ctx.sleepFor(d);
  };
  auto d = stream("/v/index.m3u8");
  CancelToken token;
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread pauser([&] {
    server.waitForRequests(3, 5s);  // the playlist and both segments: the wait has begun
    // Gives the 503 time to reach the worker. The first wait lasts about a second, so the cancel
    // falls inside it, and a wait that ran to its end would miss the 100 ms bound.
    std::this_thread::sleep_for(200ms);
    cancelledAt = std::chrono::steady_clock::now();
    token.cancel();
  });
  Error err = runHLS(engine, token, *d);
  // The time is taken before join(), so joining is not measured. cancelledAt is read only after
  // join(), which makes the other thread's write visible here.
  const auto returned = std::chrono::steady_clock::now();
  pauser.join();
  EXPECT_EQ(err.kind(), ErrorKind::cancelled);
  EXPECT_LT(returned - cancelledAt, 100ms);
  EXPECT_EQ(filesIn(workFolder(*d)), std::vector<std::string>{"000000.seg"});
}

TEST_F(HlsTest, AResumeCountsTheSegmentsPresentAndFetchesTheRest) {
  const std::string joined = plainStream("/v/index.m3u8", 100, 500);
  auto d = stream("/v/index.m3u8");
  fs::create_directories(workFolder(*d));
  int64_t present = 0;
  for (int i = 0; i < 40; ++i) {
    // Cuts segment i out of the joined bytes. For i = 2 the start is 1000 + 1 = 1001 and the
    // length 502, since the segments before it have 500 and 501 bytes.
    const std::string body = joined.substr(500 * i + i * (i - 1) / 2, 500 + i);
    present += int64_t(body.size());
    char name[16];
    std::snprintf(name, sizeof name, "%06d.seg", i);
    test::writeText(workFolder(*d) + "/" + name, body);
  }
  // An unfinished file must not count as a present segment, so number 40 is among the 60 that are
  // fetched.
  test::writeText(workFolder(*d) + "/000040.seg.tmp", "half a segment");
  // -1 means that no segment request has been seen. The first one records the counters, which
  // shows that the 40 stored segments were counted before any fetching started and not after it.
  std::atomic<int> doneAtFirst{-1};
  std::atomic<int64_t> bytesAtFirst{-1};
  Download* watched = d.get();
  site.set([&](Site& s) {
    s.onRequest = [&, watched](const FakeRequest& r) {
      if (r.path().rfind("/s/", 0) != 0 || doneAtFirst >= 0) return;
      // The workers update these counters during the download, so they are read under the
      // download's own lock.
      std::lock_guard lock(watched->mu);
      doneAtFirst = watched->HLSDone;
      bytesAtFirst = watched->HLSBytes;
    };
  });
  ASSERT_FALSE(runHLS(engine, CancelToken(), *d));
  EXPECT_EQ(doneAtFirst.load(), 40);
  EXPECT_EQ(bytesAtFirst.load(), present);
  EXPECT_EQ(segmentRequests(), 60);
  EXPECT_TRUE(test::readText(d->finalPath()) == joined);
}

TEST_F(HlsTest, ByteRangesAreFetchedAsRanges) {
  // One media file holds the initialisation section and every segment.
  const std::string all = randomBytes(10000, 50);
  publish("/v/all.mp4", all);
  publish("/v/index.m3u8",
          "#EXTM3U\n#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"600@0\"\n"
          "#EXTINF:1,\n#EXT-X-BYTERANGE:4000@600\nall.mp4\n"
          "#EXTINF:1,\n#EXT-X-BYTERANGE:3000\nall.mp4\n"
          "#EXTINF:1,\n#EXT-X-BYTERANGE:2400\nall.mp4\n#EXT-X-ENDLIST\n");
  // In the second round each request gets the complete file with status 200, and the client has to
  // cut its own range out of it. The output must be the same bytes as in the first round.
  for (bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "a server with ranges" : "a server that sends the whole file");
    site.set([ranges](Site& s) { s.ranges = ranges; });
    auto d = stream("/v/index.m3u8", ranges ? "a.ts" : "b.ts");
    Error err = runHLS(engine, CancelToken(), *d);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(d->FileName, ranges ? "a.mp4" : "b.mp4");
    EXPECT_TRUE(test::readText(d->finalPath()) == all);
  }
  std::vector<std::string> asked;
  for (const auto& r : server.requests()) {
    if (r.path() == "/v/all.mp4") asked.push_back(r.header("Range"));
  }
  // Requests are listed as they arrived, so the first four belong to the round with ranges.
  // Workers run in parallel and their order varies, hence the sort, which goes by text and puts
  // 4600 before 600.
  std::sort(asked.begin(), asked.begin() + 4);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 4),
            (std::vector<std::string>{"bytes=0-599", "bytes=4600-7599", "bytes=600-4599",
                                      "bytes=7600-9999"}));
}

TEST_F(HlsTest, FFmpegRemuxesATransportStreamButNotFragmentedMP4) {
  const std::string log = home.path() + "/ffmpeg.log";
  path.fakeFFmpeg(log);
  const std::string joined = plainStream("/v/index.m3u8", 3);
  auto d = stream("/v/index.m3u8", "show.ts");
  ASSERT_FALSE(runHLS(engine, CancelToken(), *d));
  const std::string part = d->Dir + "/show.ts.part";
  // The arguments are compared whole: streams are copied and not re-encoded, and the result goes
  // to a name beside the part file, so the part file survives if ffmpeg fails.
  EXPECT_EQ(test::readText(log),
            "-y\n-loglevel\nerror\n-i\n" + part + "\n-c\ncopy\n" + part + ".mp4\n");
  EXPECT_EQ(d->FileName, "show.mp4");
  EXPECT_TRUE(test::readText(d->finalPath()) == joined);
  EXPECT_EQ(filesIn(d->Dir), std::vector<std::string>{"show.mp4"});

  // A failing ffmpeg leaves the transport stream.
  path.fakeFFmpeg(log, 1);
  d = stream("/v/index.m3u8", "again.ts");
  ASSERT_FALSE(runHLS(engine, CancelToken(), *d));
  EXPECT_EQ(d->FileName, "again.ts");
  EXPECT_TRUE(test::readText(d->finalPath()) == joined);
  EXPECT_EQ(filesIn(d->Dir), (std::vector<std::string>{"again.ts", "show.mp4"}));

  // With an initialisation section the stream is MP4 already.
  fs::remove(log);
  publish("/v/init.mp4", "INIT");
  publish("/v/frag.m3u8",
          "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\n/s/0.ts\n#EXT-X-ENDLIST\n");
  d = stream("/v/frag.m3u8", "frag.ts");
  ASSERT_FALSE(runHLS(engine, CancelToken(), *d));
  EXPECT_EQ(d->FileName, "frag.mp4");
  EXPECT_TRUE(test::readText(d->finalPath()) == "INIT" + joined.substr(0, 20000));
  EXPECT_FALSE(fs::exists(log)) << "ffmpeg was run";
}

TEST_F(HlsTest, SeparateAudioIsFetchedAndMergedByFFmpeg) {
  plainStream("/v/video.m3u8", 3, 1000);
  std::string audioList = "#EXTM3U\n", audio;
  for (int i = 0; i < 2; ++i) {
    const std::string body = randomBytes(700, 60 + i);
    audio += body;
    publish("/a/" + std::to_string(i) + ".aac", body);
    audioList += "#EXTINF:1.5,\n/a/" + std::to_string(i) + ".aac\n";
  }
  publish("/v/audio.m3u8", audioList + "#EXT-X-ENDLIST\n");
  publish("/v/master.m3u8",
          "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",DEFAULT=YES,"
          "URI=\"audio.m3u8\"\n#EXT-X-STREAM-INF:BANDWIDTH=100000,AUDIO=\"aud\"\nvideo.m3u8\n");

  // Without ffmpeg nothing is fetched: the result would have no sound.
  auto d = stream("/v/master.m3u8", "talk.ts");
  // PATH holds no ffmpeg at this point. The error must come before any video or audio segment is
  // requested, since the finished download could not be joined anyway.
  Error err = runHLS(engine, CancelToken(), *d);
  EXPECT_EQ(err.message(),
            "this stream keeps its audio apart from the video; joining them needs ffmpeg, which "
            "was not found");
  EXPECT_EQ(segmentRequests() + segmentRequests("/a/"), 0);

  const std::string log = home.path() + "/ffmpeg.log";
  path.fakeFFmpeg(log);
  std::mutex totalsMu;
  std::vector<int> totals;  // HLSTotal as each audio segment was asked for
  Download* watched = d.get();
  site.set([&](Site& s) {
    s.onRequest = [&, watched](const FakeRequest& r) {
      if (r.path().rfind("/a/", 0) != 0) return;
      std::lock_guard lock(watched->mu);
      std::lock_guard kept(totalsMu);
      totals.push_back(watched->HLSTotal);
    };
  });
  err = runHLS(engine, CancelToken(), *d);
  ASSERT_FALSE(err) << err.message();
  const std::string part = d->Dir + "/talk.ts.part";
  const std::string work = workFolder(*d);
  // Each -map option selects one whole input, the video first and the audio second. Without them
  // ffmpeg would choose streams by its own rules.
  EXPECT_EQ(test::readText(log), "-y\n-loglevel\nerror\n-i\n" + part + "\n-i\n" + work +
                                     "/audio\n-map\n0\n-map\n1\n-c\ncopy\n" + part + ".mp4\n");
  EXPECT_EQ(d->FileName, "talk.mp4");
  EXPECT_EQ(test::readText(d->finalPath()).substr(3003), audio) << "video, then audio";
  EXPECT_EQ(d->HLSDone, 5);
  {
    std::lock_guard lock(totalsMu);
    // Both audio requests must see a total of 5, that is 3 video and 2 audio segments, so the
    // progress does not jump when the audio begins.
    EXPECT_EQ(totals, std::vector<int>(2, 5));
  }
  EXPECT_FALSE(fs::exists(work));

  // A failed merge keeps the segments for another attempt.
  site.set([](Site& s) { s.onRequest = nullptr; });
  path.fakeFFmpeg(log, 1);
  d = stream("/v/master.m3u8", "again.ts");
  d->ID = "other";
  err = runHLS(engine, CancelToken(), *d);
  EXPECT_EQ(err.message(), "video and audio could not be joined: ffmpeg failed (exit status 1)");
  EXPECT_EQ(filesIn(workFolder(*d)).size(), 6u) << "5 segments and the joined audio";
  EXPECT_FALSE(fs::exists(d->partPath()));
}

TEST_F(HlsTest, PlaylistsThatMustNotBeFollowed) {
  plainStream("/v/index.m3u8", 2);
  // The header line adds 8 bytes to exactly 8 MiB, which puts the body just over the limit.
  publish("/v/huge.m3u8", "#EXTM3U\n" + std::string(8 << 20, '#'));
  publish("/v/live.m3u8", "#EXTM3U\n#EXTINF:1,\n/s/0.ts\n");
  publish("/v/local.m3u8",
          "#EXTM3U\n#EXTINF:1,\n/s/0.ts\n#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n");
  publish("/v/drm.m3u8",
          "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\"\n#EXTINF:1,\n/s/0.ts\n"
          "#EXT-X-ENDLIST\n");
  publish("/v/outer.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\ninner.m3u8\n");
  // The inner playlist points at a good media playlist, so the download would work if nested
  // master playlists were followed. It must be refused all the same.
  publish("/v/inner.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nindex.m3u8\n");
  const std::string longURI = "/s/" + std::string(1 << 20, 'k');
  publish("/v/longkey.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + longURI +
                                 "\"\n#EXTINF:1,\n/s/0.ts\n#EXT-X-ENDLIST\n");
  publish("/v/longuri.m3u8",
          "#EXTM3U\n#EXTINF:1,\n/s/0.ts\n#EXTINF:1,\n" + longURI + "\n#EXT-X-ENDLIST\n");
  publish("/v/longvariant.m3u8",
          "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"" + longURI + "\"\nindex.m3u8\n");
  // A range without an offset continues the range of the segment before, which must be a
  // range of the same file.
  const std::vector<std::pair<std::string, std::string>> ranges = {
      {"overflow", "#EXT-X-BYTERANGE:10@9223372036854775800\n/s/0.ts\n"},
      {"first", "#EXT-X-BYTERANGE:100\n/s/0.ts\n"},
      {"other", "#EXT-X-BYTERANGE:100@0\n/s/1.ts\n#EXT-X-BYTERANGE:100\n/s/0.ts\n"},
      {"whole", "/s/0.ts\n#EXT-X-BYTERANGE:100\n/s/0.ts\n"},
  };
  for (const auto& [name, list] : ranges) {
    publish("/v/" + name + ".m3u8", "#EXTM3U\n#EXTINF:1,\n" + list + "#EXT-X-ENDLIST\n");
  }
  const std::string noOffset =
      "bad byte range in playlist: #EXT-X-BYTERANGE:100 follows no range of the same file";
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"/v/huge.m3u8", "playlist is larger than 8 MiB"},
      {"/v/live.m3u8", "live streams are not supported"},
      {"/v/local.m3u8", "not an http or https link: file:///etc/passwd"},
      {"/v/drm.m3u8", "this stream uses DRM/unsupported encryption (SAMPLE-AES)"},
      {"/v/missing.m3u8", "HTTP 404 Not Found"},
      {"/v/outer.m3u8", "a master playlist's variant is another master playlist"},
      {"/v/longkey.m3u8", "playlist line too long"},
      {"/v/longuri.m3u8", "playlist line too long"},
      {"/v/longvariant.m3u8", "playlist line too long"},
      {"/v/overflow.m3u8", "bad byte range in playlist: #EXT-X-BYTERANGE:10@9223372036854775800"},
      {"/v/first.m3u8", noOffset},
      {"/v/other.m3u8", noOffset},
      {"/v/whole.m3u8", noOffset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = stream(c.path);
    EXPECT_EQ(runHLS(engine, CancelToken(), *d).message(), c.error);
    EXPECT_FALSE(fs::exists(workFolder(*d)));
    EXPECT_EQ(filesIn(d->Dir), std::vector<std::string>{});
  }
  // Several of these playlists begin with a good segment. None is requested, so the whole playlist
  // is judged before the first transfer.
  EXPECT_EQ(segmentRequests(), 0);
}

TEST_F(HlsTest, AFullDiskWhileJoiningKeepsTheSegments) {
  plainStream("/v/index.m3u8", 3);
  auto d = stream("/v/index.m3u8");
  fs::create_directories(d->Dir);
  // Every write to the joined output meets a full disk.
  fs::create_symlink("/dev/full", d->partPath());
  Error err = runHLS(engine, CancelToken(), *d);
  EXPECT_EQ(err.message(), "disk write failed: write: No space left on device");
  // The joined output can be built again from the segments, so they stay for a later attempt, and
  // the download is not marked as completed.
  EXPECT_EQ(filesIn(workFolder(*d)),
            (std::vector<std::string>{"000000.seg", "000001.seg", "000002.seg"}));
  EXPECT_EQ(d->Completed, 0);
  EXPECT_FALSE(fs::exists(d->finalPath()));
}

TEST_F(HlsTest, EveryURILineIsASegment) {
  const std::string joined = plainStream("/v/index.m3u8", 4, 1000);
  // Uses the layout from plainStream() with 1000 as the base size: segment 3 starts at 3000 + 3
  // and is 1003 bytes long.
  auto bytesOf = [&](int i) { return joined.substr(1000 * i + i * (i - 1) / 2, 1000 + i); };
  struct Case {
    std::string name, list;
    std::vector<int> segments;
  };
  // Output follows the order of the lines and not the numbers in the names, which the descending
  // row shows. A blank line between URIs is skipped and makes no segment.
  const Case cases[] = {
      {"two URIs after one #EXTINF",
       "#EXTINF:1,\n/s/0.ts\n/s/1.ts\n#EXTINF:1,\n/s/2.ts\n",
       {0, 1, 2}},
      {"a list under one #EXTINF",
       "#EXTINF:1,\n/s/3.ts\n/s/2.ts\n/s/1.ts\n/s/0.ts\n",
       {3, 2, 1, 0}},
      {"no #EXTINF at all", "/s/1.ts\n\n/s/3.ts\n", {1, 3}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string playlist = "/v/list" + std::to_string(n) + ".m3u8";
    publish(playlist, "#EXTM3U\n" + c.list + "#EXT-X-ENDLIST\n");
    auto d = stream(playlist, "v" + std::to_string(n++) + ".ts");
    Error err = runHLS(engine, CancelToken(), *d);
    ASSERT_FALSE(err) << err.message();
    std::string want;
    for (int i : c.segments) want += bytesOf(i);
    EXPECT_TRUE(test::readText(d->finalPath()) == want);
    EXPECT_EQ(d->HLSTotal, int(c.segments.size()));
    EXPECT_EQ(d->HLSDone, int(c.segments.size()));
  }
}

TEST_F(HlsTest, EachInitialisationSectionGoesBeforeTheSegmentsItCovers) {
  const std::string joined = plainStream("/v/index.m3u8", 5, 100);
  auto bytesOf = [&](int i) { return joined.substr(100 * i + i * (i - 1) / 2, 100 + i); };
  publish("/v/a.mp4", "INIT-A");
  // The range 6@2 takes bytes 2 to 7, which are "INIT-B". An x or y in the output would mean that
  // the range was ignored or misplaced.
  publish("/v/both.mp4", "xxINIT-Byy");
  // A tag that repeats the section in force changes nothing; the last one covers no segment.
  publish("/v/maps.m3u8",
          "#EXTM3U\n#EXT-X-MAP:URI=\"a.mp4\"\n#EXTINF:1,\n/s/0.ts\n#EXTINF:1,\n/s/1.ts\n"
          "#EXT-X-MAP:URI=\"both.mp4\",BYTERANGE=\"6@2\"\n#EXTINF:1,\n/s/2.ts\n"
          "#EXT-X-MAP:URI=\"both.mp4\",BYTERANGE=\"6@2\"\n#EXTINF:1,\n/s/3.ts\n"
          "#EXT-X-MAP:URI=\"a.mp4\"\n#EXTINF:1,\n/s/4.ts\n"
          "#EXT-X-MAP:URI=\"both.mp4\"\n#EXT-X-ENDLIST\n");
  auto d = stream("/v/maps.m3u8", "maps.ts");
  Error err = runHLS(engine, CancelToken(), *d);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(d->FileName, "maps.mp4");
  // Section A is written twice, because segment 4 returns to it after B was in force. B is written
  // once for two segments, although its tag is repeated between them.
  EXPECT_TRUE(test::readText(d->finalPath()) == "INIT-A" + bytesOf(0) + bytesOf(1) + "INIT-B" +
                                                    bytesOf(2) + bytesOf(3) + "INIT-A" +
                                                    bytesOf(4));
  EXPECT_FALSE(fs::exists(workFolder(*d)));
}

TEST_F(HlsTest, KeyAndInitialisationBodiesHaveALimit) {
  plainStream("/v/index.m3u8", 1);
  // Both bodies are valid HTTP answers and fail by size alone: 1 MiB against a key limit of 4 KiB,
  // and 17 MiB against 16 MiB for a section.
  publish("/k/big", std::string(1 << 20, 'k'));
  publish("/v/big.mp4", std::string(17 << 20, 'i'));
  publish("/v/key.m3u8",
          "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/k/big\"\n#EXTINF:1,\n/s/0.ts\n"
          "#EXT-X-ENDLIST\n");
  publish("/v/init.m3u8",
          "#EXTM3U\n#EXT-X-MAP:URI=\"big.mp4\"\n#EXTINF:1,\n/s/0.ts\n#EXT-X-ENDLIST\n");
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {"/v/key.m3u8", "encryption key is larger than 4 KiB"},
      {"/v/init.m3u8", "initialisation section is larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = stream(c.path);
    EXPECT_EQ(runHLS(engine, CancelToken(), *d).message(), c.error);
    EXPECT_EQ(filesIn(d->Dir), std::vector<std::string>{});
  }
  EXPECT_TRUE(waits.empty()) << "not retried";
}

TEST_F(HlsTest, ARunThatStoresNoSegmentLeavesNoWorkFolder) {
  plainStream("/v/index.m3u8", 2);
  publish("/v/init.m3u8",
          "#EXTM3U\n#EXT-X-MAP:URI=\"gone.mp4\"\n#EXTINF:1,\n/s/0.ts\n#EXT-X-ENDLIST\n");
  publish("/v/key.m3u8",
          "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"/k/gone\"\n#EXTINF:1,\n/s/0.ts\n"
          "#EXT-X-ENDLIST\n");
  struct Case {
    std::string name, path;
    Site::Fault fault;
    bool pause = false;
  };
  // The rows with a null fault rely on paths that were never published, so the key or the section
  // is what fails, before segment 0 can be stored.
  const Case cases[] = {
      {"the first segment is missing", "/v/index.m3u8",
       [](const FakeRequest&, FakeConnection& c) { return c.sendResponse(404, {}, ""); }},
      {"the initialisation section is missing", "/v/init.m3u8", nullptr},
      {"the key is missing", "/v/key.m3u8", nullptr},
      {"paused before a segment arrived", "/v/index.m3u8",
       [](const FakeRequest&, FakeConnection& c) {
         c.hold();
         // Returning true claims the request as answered, so no body is sent and the worker is
         // still waiting for segment 0 when the cancel comes.
         return true;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.set([&](Site& s) { s.faults = {{"/s/0.ts", c.fault}}; });
    auto d = stream(c.path);
    // With a second worker segment 1 could be stored while segment 0 fails, and the work folder
    // would then rightly stay.
    d->Conns = 1;
    CancelToken token;
    // The thread starts for each row and returns at once when no pause is wanted, so join() needs
    // no condition.
    std::thread pauser([&] {
      if (!c.pause) return;
      // Waits up to 5 seconds for a connection to become active, so that the cancel meets a
      // transfer under way and not a run that has yet to start.
      for (int i = 0; i < 500 && d->activeConns.load() == 0; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(100ms);
      token.cancel();
    });
    Error err = runHLS(engine, token, *d);
    pauser.join();
    EXPECT_TRUE(err);
    EXPECT_EQ(filesIn(d->Dir), std::vector<std::string>{});
  }
}

TEST_F(HlsTest, APauseDuringTheRemuxKeepsOnlyTheSegmentsAndTheResumeJoinsThem) {
  const std::string log = home.path() + "/ffmpeg.log", gate = home.path() + "/gate";
  path.fakeFFmpeg(log, 0, gate);
  const std::string joined = plainStream("/v/index.m3u8", 3);
  auto d = stream("/v/index.m3u8", "show.ts");
  CancelToken token;
  std::thread pauser([&] {
    // The marker proves that the remuxed file is already on disk. The cancel is set before the
    // gate opens, so the program cannot finish first and let the run end as a success.
    test::eventually([&] { return fs::exists(gate + ".wait"); }, 10s);
    token.cancel();
    test::writeText(gate, "");
  });
  Error err = runHLS(engine, token, *d);
  pauser.join();
  EXPECT_EQ(err.kind(), ErrorKind::cancelled);
  EXPECT_EQ(filesIn(d->Dir), std::vector<std::string>{"abc123.hls"}) << "no joined output";
  EXPECT_EQ(filesIn(workFolder(*d)),
            (std::vector<std::string>{"000000.seg", "000001.seg", "000002.seg"}));
  // The name changes to .mp4 only with a finished remux. A cancelled run has to leave the old one
  // for the resume.
  EXPECT_EQ(d->FileName, "show.ts");

  const int before = segmentRequests();
  err = runHLS(engine, CancelToken(), *d);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(segmentRequests(), before) << "the resume joins the segments it has";
  EXPECT_EQ(d->FileName, "show.mp4");
  EXPECT_TRUE(test::readText(d->finalPath()) == joined);
  EXPECT_EQ(filesIn(d->Dir), std::vector<std::string>{"show.mp4"});
}

TEST_F(HlsTest, ARemoveDuringTheRemuxLeavesNothingOnDisk) {
  // The remux outlasts the removal's wait for the worker: the removal deletes what it knows,
  // and the worker what it makes after that.
  const std::string log = home.path() + "/ffmpeg.log", gate = home.path() + "/gate";
  path.fakeFFmpeg(log, 0, gate);
  plainStream("/v/index.m3u8", 3);
  auto d = stream("/v/index.m3u8", "show.ts");
  d->Status = "queued";
  {
    // The download is added to the list and started under one hold of the engine's lock, so no
    // other thread finds it listed but not started.
    std::lock_guard lock(engine.mu);
    engine.dls.push_back(d);
    engine.startDownload(d);
  }
  // The removal must meet a running remux. If it came earlier, it would test a cancelled transfer
  // instead.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(gate + ".wait"); }, 10s));
  engine.remove(d, true);
  EXPECT_TRUE(engine.snapshot().empty());
  // The gate opens only after remove() has returned, so whatever the worker does from here on
  // happens after the removal did its own cleaning.
  test::writeText(gate, "");
  std::shared_ptr<Done> done;
  {
    // The pointer is copied under the lock and waited on without it, so the worker can still take
    // the lock while it finishes.
    std::lock_guard lock(d->mu);
    done = d->done;
  }
  // The folder is checked only once the worker has ended, since until then it may still be writing
  // or deleting files there.
  ASSERT_TRUE(done->waitFor(10s));
  EXPECT_EQ(filesIn(d->Dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace quenvar
