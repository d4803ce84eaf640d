// HLS streams made by ffmpeg at test time, served by nginx and downloaded by the binary through
// its API: every kind of stream into one file that plays (ffprobe), decrypted pictures equal to
// those of ffmpeg's own download, and a resume after kill -9 that fetches only what is missing.

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "base/json.hpp"
#include "support/api_client.hpp"
#include "support/hls_streams.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/test_bytes.hpp"

namespace quenvar {
namespace {

using test::randomBytes;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readText;
using test::writeText;

constexpr int kPort = 6874;
constexpr double kSeconds = 3.0;  // every stream but the slow one
constexpr size_t kSlowSegments = 8;

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ffmpeg's test pictures and a tone, `seconds` long, keyframes every second.
std::vector<std::string> source(const std::string& size, double seconds) {
  const std::string d = std::to_string(seconds);
  return {"-f",   "lavfi",   "-i",       "testsrc=size=" + size + ":rate=10:duration=" + d,
          "-f",   "lavfi",   "-i",       "sine=frequency=440:sample_rate=22050:duration=" + d,
          "-c:v", "libx264", "-preset",  "ultrafast",
          "-g",   "10",      "-pix_fmt", "yuv420p",
          "-c:a", "aac",     "-b:a",     "32k"};
}

// An HLS output of ffmpeg: `dir`/`name`.m3u8 with segments of `seconds` beside it.
std::vector<std::string> hls(const std::string& dir, const std::string& name,
                             std::vector<std::string> extra = {}, double seconds = 1) {
  std::vector<std::string> args{
      "-f", "hls", "-hls_time", std::to_string(seconds), "-hls_playlist_type", "vod"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(dir + "/" + name + ".m3u8");
  return args;
}

// The streams every test serves, made once.
struct Streams {
  std::unique_ptr<test::TempHome> folder;
  std::string root, error;

  // Runs ffmpeg with `args`; records the first failure.
  void ffmpeg(std::vector<std::string> a, std::vector<std::string> b = {}) {
    if (!error.empty()) return;
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), a.begin(), a.end());
    argv.insert(argv.end(), b.begin(), b.end());
    test::ToolRun r = test::runTool(argv, folder->path());
    if (r.status != 0) error = "ffmpeg failed (scripts/deps.sh --test installs it): " + r.err;
  }

  std::string dir(const std::string& name) {
    fs::create_directories(root + "/" + name);
    return root + "/" + name;
  }

  void make() {
    folder = std::make_unique<test::TempHome>();
    root = folder->path() + "/www";
    const auto src = source("160x120", kSeconds);
    ffmpeg(src, hls(dir("plain"), "plain", {"-hls_segment_filename", root + "/plain/s%d.ts"}));
    const std::string plain = readText(root + "/plain/plain.m3u8");
    writeText(root + "/plain/live.m3u8", replaceAll(plain, "#EXT-X-ENDLIST\n", ""));
    writeText(root + "/plain/drm.m3u8",
              replaceAll(plain, "#EXTINF", "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k.bin\"\n#EXTINF"));

    // AES-128 by ffmpeg: one key with an IV; and a key per segment whose IV is the sequence
    // number, written without the IV attribute.
    const std::string key = randomBytes(16, 1);
    writeText(dir("aes") + "/key.bin", key);
    writeText(root + "/aes.keyinfo",
              "key.bin\n" + root + "/aes/key.bin\n" + test::hexOf(randomBytes(16, 2)) + "\n");
    ffmpeg(src, hls(root + "/aes", "aes",
                    {"-hls_key_info_file", root + "/aes.keyinfo", "-hls_segment_filename",
                     root + "/aes/s%d.ts"}));
    writeText(dir("noiv") + "/key.bin", key);
    writeText(root + "/noiv.keyinfo", "key.bin\n" + root + "/noiv/key.bin\n");
    ffmpeg(src, hls(root + "/noiv", "noiv",
                    {"-hls_key_info_file", root + "/noiv.keyinfo", "-hls_flags", "periodic_rekey",
                     "-start_number", "5", "-hls_segment_filename", root + "/noiv/s%d.ts"}));
    std::string noiv = readText(root + "/noiv/noiv.m3u8");
    for (size_t at; (at = noiv.find(",IV=0x")) != std::string::npos;) noiv.erase(at, 6 + 32);
    writeText(root + "/noiv/noiv.m3u8", noiv);

    ffmpeg(src, {"-f", "mpegts", root + "/source.ts"});
    handWritten();

    // A master playlist of three variants, the best in the middle, BANDWIDTH written last.
    ffmpeg(source("320x240", kSeconds),
           hls(dir("best"), "best", {"-hls_segment_filename", root + "/best/s%d.ts"}));
    ffmpeg(source("240x180", kSeconds),
           hls(dir("mid"), "mid", {"-hls_segment_filename", root + "/mid/s%d.ts"}));
    const std::string master =
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:RESOLUTION=160x120,BANDWIDTH=150000\n../plain/plain.m3u8\n"
        "#EXT-X-STREAM-INF:RESOLUTION=320x240,BANDWIDTH=600000\n../best/best.m3u8\n"
        "#EXT-X-STREAM-INF:RESOLUTION=240x180,BANDWIDTH=300000\n../mid/mid.m3u8\n";
    writeText(dir("variants") + "/master.m3u8", master);
    writeText(root + "/variants/crlf.m3u8", replaceAll(master, "\n", "\r\n"));

    ffmpeg(src, hls(dir("fmp4"), "fmp4",
                    {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                     "-hls_segment_filename", root + "/fmp4/s%d.m4s"}));

    // One media file with byte ranges; all but the first range continue where the last ended.
    ffmpeg(src, hls(dir("single"), "single", {"-hls_flags", "single_file"}));
    std::string single = readText(root + "/single/single.m3u8");
    for (size_t at = single.find("@0\n"); (at = single.find('@', at + 1)) != std::string::npos;) {
      single.erase(at, single.find('\n', at) - at);
    }
    writeText(root + "/single/single.m3u8", single);

    // Video and audio in renditions of their own.
    ffmpeg(src, {"-map", "0:v", "-map", "1:a", "-f", "hls", "-hls_time", "1", "-hls_playlist_type",
                 "vod", "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud,default:yes",
                 "-master_pl_name", "sep.m3u8", "-hls_segment_filename", dir("sep") + "/%v_%d.ts",
                 root + "/sep/%v.m3u8"});

    // Eight one-second segments, served slowly for the resume.
    ffmpeg(source("160x120", 8),
           hls(dir("slow"), "slow", {"-hls_segment_filename", root + "/slow/s%d.ts"}));
  }

  // AES-128 written by the test: the source cut into segments in the middle of pictures, keys
  // rotating every two segments, media sequence 7, explicit IVs for the second key only. A
  // wrong IV garbles the first bytes of a segment, which here are picture data.
  void handWritten() {
    if (!error.empty()) return;
    const std::string ts = readText(root + "/source.ts");
    const size_t packets = ts.size() / 188, cuts = 6;
    std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:7\n";
    std::string wrong = list;
    const std::string explicitIV = randomBytes(16, 3);
    for (size_t i = 0; i < cuts; ++i) {
      const size_t from = packets * i / cuts * 188 + (i > 0 ? 5 * 188 : 0);
      const size_t to = i + 1 == cuts ? ts.size() : packets * (i + 1) / cuts * 188 + 5 * 188;
      const size_t k = i / 2;
      const std::string key = randomBytes(16, 10 + k);
      if (i % 2 == 0) {
        writeText(dir("hand") + "/k" + std::to_string(k), key);
        const std::string tag = "#EXT-X-KEY:METHOD=AES-128,URI=\"k" + std::to_string(k) + "\"";
        list += tag + (k == 1 ? ",IV=0x" + test::hexOf(explicitIV) : "") + "\n";
        wrong += tag + (k == 1 ? ",IV=0x" + test::hexOf(randomBytes(16, 4)) : "") + "\n";
      }
      const std::string iv = k == 1 ? explicitIV : test::sequenceIV(7 + i);
      writeText(root + "/hand/s" + std::to_string(i) + ".ts",
                test::aesEncrypt(ts.substr(from, to - from), key, iv));
      list += "#EXTINF:0.5,\ns" + std::to_string(i) + ".ts\n";
      wrong += "#EXTINF:0.5,\ns" + std::to_string(i) + ".ts\n";
    }
    writeText(root + "/hand/hand.m3u8", list + "#EXT-X-ENDLIST\n");
    writeText(root + "/hand/wrong.m3u8", wrong + "#EXT-X-ENDLIST\n");
  }
};

Streams* streams = nullptr;

// What ffprobe says about a file.
struct Probe {
  std::string format;
  double duration = 0;
  bool video = false, audio = false;
  int width = 0;
};

class HlsStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    streams = new Streams;
    streams->make();
  }
  static void TearDownTestSuite() {
    delete streams;
    streams = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(streams->error.empty()) << streams->error;
    if (test::portAccepts(kPort)) GTEST_SKIP() << "port 6874 is taken by another program";
  }

  void start(int conns) {
    writeText(home.configDir() + "/config.json",
              R"({"token":"abcdefghijklmnopqrstuvwxyz012345","conns":)" + std::to_string(conns) +
                  R"(,"proxyMode":"none","maxConcurrent":20,)"
                  R"("queues":[{"id":"main","name":"Main","maxParallel":20}]})");
    process = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{QUENVAR_BINARY, "--no-ui"},
        std::vector<std::string>{"HOME=" + home.path(), "XDG_CONFIG_HOME="});
    ASSERT_TRUE(test::waitUntil(15s, [] { return test::portAccepts(kPort); }));
    client = test::ApiClient{kPort, "abcdefghijklmnopqrstuvwxyz012345"};
  }

  void stop() {
    process->signal(SIGTERM);
    EXPECT_EQ(process->waitExit(10s), std::optional<int>(0));
  }

  Json views() { return client.get("/api/state").json()["downloads"]; }

  Json view(const std::string& id) {
    for (const auto& v : views()) {
      if (v["id"] == id) return v;
    }
    return Json();
  }

  std::vector<std::string> add(const std::vector<std::string>& urls) {
    Json items = Json::array();
    for (const auto& u : urls) items.push_back({{"url", u}});
    const size_t before = views().size();
    EXPECT_EQ(client.post("/api/add", Json{{"items", items}, {"start", true}}).json()["added"],
              urls.size());
    std::vector<std::string> ids;
    Json all = views();
    for (size_t i = before; i < all.size(); ++i) ids.push_back(all[i]["id"]);
    return ids;
  }

  Probe probe(const std::string& file) {
    test::ToolRun r =
        test::runTool({"ffprobe", "-v", "error", "-show_entries",
                       "format=format_name,duration:stream=codec_type,width", "-of", "json", file},
                      home.path());
    Probe p;
    auto doc = parseJSON(r.out);
    if (!doc) return p;
    p.format = (*doc)["format"].value("format_name", "");
    p.duration = std::atof((*doc)["format"].value("duration", "0").c_str());
    for (const auto& s : (*doc)["streams"]) {
      if (s["codec_type"] == "video") {
        p.video = true;
        p.width = s.value("width", 0);
      }
      p.audio = p.audio || s["codec_type"] == "audio";
    }
    return p;
  }

  // The MD5 of every decoded picture, in order.
  std::vector<std::string> pictures(const std::string& input) {
    test::ToolRun r = test::runTool(
        {"ffmpeg", "-v", "error", "-i", input, "-map", "0:v", "-f", "framemd5", "-"}, home.path());
    std::vector<std::string> hashes;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(' ') + 1));
    }
    return hashes;
  }

  test::TempHome home;
  std::unique_ptr<test::ChildProcess> process;
  test::ApiClient client;
};

TEST_F(HlsStreams, EveryKindOfStreamBecomesOnePlayableFile) {
  test::Nginx nginx({.root = streams->root, .serverConfig = "", .tls = false});
  struct Case {
    std::string path;
    std::string error = "";   // the download's error, or "" for a complete file
    int width = 160;          // of the video picked
    std::string frames = "";  // "own": the pictures equal ffmpeg's own download; "source": the
                              // source's and ffmpeg's own; "wrong": they differ from the source's
  };
  const std::vector<Case> cases = {
      {"/plain/plain.m3u8"},
      {"/aes/aes.m3u8", "", 160, "own"},
      {"/noiv/noiv.m3u8", "", 160, "own"},
      {"/hand/hand.m3u8", "", 160, "source"},
      {"/hand/wrong.m3u8", "", 160, "wrong"},
      {"/variants/master.m3u8", "", 320},
      {"/variants/crlf.m3u8", "", 320},
      {"/fmp4/fmp4.m3u8"},
      {"/single/single.m3u8"},
      {"/sep/sep.m3u8"},
      {"/plain/live.m3u8", "live streams are not supported"},
      {"/plain/drm.m3u8", "this stream uses DRM/unsupported encryption (SAMPLE-AES)"},
  };
  start(8);
  std::vector<std::string> urls;
  for (const auto& c : cases) urls.push_back(nginx.url(c.path));
  const std::vector<std::string> ids = add(urls);
  ASSERT_EQ(ids.size(), cases.size());
  ASSERT_TRUE(test::waitUntil(90s, [&] {
    for (const auto& v : views()) {
      if (v["status"] != "completed" && v["status"] != "error") return false;
    }
    return true;
  })) << views().dump();

  const std::vector<std::string> source = pictures(streams->root + "/source.ts");
  ASSERT_EQ(source.size(), 30u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    const Json v = view(ids[i]);
    if (!c.error.empty()) {
      EXPECT_EQ(v["status"], "error");
      EXPECT_EQ(v["error"], c.error);
      continue;
    }
    ASSERT_EQ(v["status"], "completed") << v.dump();
    const std::string file = v["dir"].get<std::string>() + "/" + v["name"].get<std::string>();
    if (c.frames == "wrong") {
      EXPECT_NE(pictures(file), source) << "a wrong IV must show in the pictures";
      continue;
    }
    const std::string name = v["name"];
    EXPECT_TRUE(name.size() > 4 && name.substr(name.size() - 4) == ".mp4") << name;
    EXPECT_EQ(v["size"], int64_t(fs::file_size(file)));
    const Probe p = probe(file);
    EXPECT_NE(p.format.find("mp4"), std::string::npos) << p.format;
    EXPECT_NEAR(p.duration, kSeconds, 0.3);
    EXPECT_TRUE(p.video);
    EXPECT_TRUE(p.audio);
    EXPECT_EQ(p.width, c.width);
    if (c.frames == "own") {
      EXPECT_EQ(pictures(file), pictures(nginx.url(c.path)));
    } else if (c.frames == "source") {
      EXPECT_EQ(pictures(file), source);
      EXPECT_EQ(pictures(nginx.url(c.path)), source) << "ffmpeg's own download";
    }
  }
  // Nothing but the finished files is left in the folder.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(home.path() + "/Downloads")) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left.size(), cases.size() - 2) << testing::PrintToString(left);

  // The byte ranges of the single media file were asked for, never the whole file.
  std::istringstream log(nginx.accessLog());
  int ranged = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("/single/single.ts ", 0) != 0) continue;
    EXPECT_EQ(line.find("\"-\""), std::string::npos) << line;
    ++ranged;
  }
  EXPECT_EQ(ranged, 3);
  stop();
}

TEST_F(HlsStreams, KilledMidStreamResumesWithOnlyTheMissingSegments) {
  test::Nginx nginx(
      {.root = streams->root, .serverConfig = "location /slow/ { limit_rate 4k; }", .tls = false});
  start(4);
  const std::string id = add({nginx.url("/slow/slow.m3u8")}).at(0);
  const std::string work = home.path() + "/Downloads/" + id + ".hls";
  auto present = [&] {
    std::set<int> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(work, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() == 10 && name.substr(6) == ".seg") found.insert(std::stoi(name));
    }
    return found;
  };
  // What the page shows while it runs: share of segments, bytes so far and a size estimate.
  Json seen;
  const std::string list = home.configDir() + "/downloads.json";
  ASSERT_TRUE(test::waitUntil(30s, [&] {
    seen = view(id);
    return present().size() >= 4 && seen["dl"].get<int64_t>() > 0 &&
           readText(list).find("\"hlsTotal\"") != std::string::npos;
  }));
  EXPECT_EQ(seen["kind"], "hls");
  EXPECT_GT(seen["pct"].get<double>(), 0);
  EXPECT_LT(seen["pct"].get<double>(), 100);
  EXPECT_GE(seen["size"].get<int64_t>(), seen["dl"].get<int64_t>());
  EXPECT_GT(seen["active"].get<int>(), 0);

  process->signal(SIGKILL);
  process->waitExit(5s);
  const std::set<int> kept = present();
  const std::string before = nginx.accessLogOnceStill();
  ASSERT_LT(kept.size(), kSlowSegments) << "finished before it could be killed";

  start(4);
  EXPECT_EQ(view(id)["status"], "paused");
  client.post("/api/action", Json{{"op", "start"}, {"ids", {id}}});
  ASSERT_TRUE(test::waitUntil(60s, [&] { return view(id)["status"] == "completed"; }))
      << view(id).dump();

  std::istringstream log(nginx.accessLog().substr(before.size()));
  std::set<int> fetched;
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("/slow/s", 0) != 0 || !std::isdigit(static_cast<unsigned char>(line[7]))) {
      continue;  // the playlist
    }
    const int idx = std::stoi(line.substr(7));
    EXPECT_EQ(kept.count(idx), 0u) << "segment " << idx << " was complete before the kill";
    EXPECT_TRUE(fetched.insert(idx).second) << "segment " << idx << " fetched twice";
  }
  EXPECT_EQ(fetched.size() + kept.size(), kSlowSegments);
  const Json v = view(id);
  const Probe p = probe(v["dir"].get<std::string>() + "/" + v["name"].get<std::string>());
  EXPECT_NE(p.format.find("mp4"), std::string::npos);
  EXPECT_NEAR(p.duration, 8.0, 0.3);
  EXPECT_TRUE(p.video && p.audio);
  stop();
}

}  // namespace
}  // namespace quenvar
