// Names outside ASCII on the disk, through the program's own code paths: a download and a stream
// named in Persian with a space land under that name, a taken name gets its free variant, and
// the settings in a folder named so are read back.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "api/http_server.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "platform/desktop.hpp"
#include "support.hpp"
#include "transfer/execute.hpp"

namespace quenvar {
namespace {

// "گزارش سالانه" (annual report) and its percent-encoded form.
const std::string kReport =
    "\xDA\xAF\xD8\xB2\xD8\xA7\xD8\xB1\xD8\xB4 "
    "\xD8\xB3\xD8\xA7\xD9\x84\xD8\xA7\xD9\x86\xD9\x87";
const std::string kReportEncoded =
    "%DA%AF%D8%B2%D8%A7%D8%B1%D8%B4%20%D8%B3%D8%A7%D9%84%D8%A7%D9%86%D9%87";
// "دانلود ها" (downloads), the folder they go to.
const std::string kFolder = "\xD8\xAF\xD8\xA7\xD9\x86\xD9\x84\xD9\x88\xD8\xAF \xD9\x87\xD8\xA7";

// The names in a folder as the system lists them.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((win::longPath(dir) + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(win::narrow(name));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

std::string bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 253) & 0xFF);
  return out;
}

// A loopback file server: every published path answers with its body, in ranges when asked.
class Site {
 public:
  Site() {
    // A test server: the same-user check belongs to the program's own server.
    server_ = HttpServer::listen(0, {}, [](const IpEndpoint&, const IpEndpoint&, std::string&) {
      return PeerOwner::sameUser;
    });
    if (server_) server_->start([this](const ApiRequest& r, ApiResponse& res) { answer(r, res); });
  }
  ~Site() {
    if (server_) server_->stop(std::chrono::seconds(2));
  }
  bool up() const { return server_ != nullptr; }
  void publish(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

 private:
  void answer(const ApiRequest& r, ApiResponse& res) {
    std::string body;
    {
      std::lock_guard lock(mu_);
      auto it = bodies_.find(r.path);
      if (it == bodies_.end()) return textError(res, 404, "not found");
      body = it->second;
    }
    res.set("Accept-Ranges", "bytes");
    const std::string range = r.header("Range");
    if (range.rfind("bytes=", 0) != 0 || body.empty()) {
      res.body = std::move(body);
      return;
    }
    const size_t dash = range.find('-');
    const size_t from = std::stoul(range.substr(6, dash - 6));
    const std::string tail = range.substr(dash + 1);
    const size_t to = std::min(body.size() - 1, tail.empty() ? body.size() : std::stoul(tail));
    res.status = 206;
    res.set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                 std::to_string(body.size()));
    res.body = body.substr(from, to - from + 1);
  }

  std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::unique_ptr<HttpServer> server_;
};

class WindowsFileNames : public ::testing::Test {
 protected:
  WindowsFileNames() : dir(scratch.path() + "\\" + kFolder), engine(scratch.path(), settings()) {}

  Config settings() const {
    Config cfg = defaultConfig();
    cfg.ProxyMode = "none";
    cfg.BaseDir = dir;
    return cfg;
  }

  std::shared_ptr<Download> entry(const std::string& path, const std::string& name,
                                  const std::string& kind) {
    auto d = std::make_shared<Download>();
    d->ID = "e" + std::to_string(++entries);
    d->URL = site.url(path);
    d->FileName = name;
    d->Dir = dir;
    d->Kind = kind;
    d->ensureLim();
    return d;
  }

  std::string readBack(const std::string& name) {
    std::string text;
    EXPECT_TRUE(readFile(dir + "\\" + name, text)) << name;
    return text;
  }

  test::ScratchDir scratch;
  std::string dir;
  Site site;  // outlives the engine's transfers
  Engine engine;
  int entries = 0;
};

TEST_F(WindowsFileNames, ADownloadLandsUnderItsNameAndATakenNameGetsItsVariant) {
  ASSERT_TRUE(site.up());
  const std::string body = bytes(3 << 20, 1);
  site.publish("/files/" + kReportEncoded + ".bin", body);
  const std::string name = kReport + ".bin";

  // Segmented: the part file is created, written by several connections, verified against
  // its checksum and renamed.
  auto first = entry("/files/" + kReportEncoded + ".bin", name, "http");
  first->Checksum = "sha256:" + sha256Hex(body);
  Error err = execute(engine, CancelToken(), *first);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(first->FileName, name);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{name});
  EXPECT_TRUE(readBack(name) == body);

  // The same name again: the file there is seen, and the next free name is taken.
  auto second = entry("/files/" + kReportEncoded + ".bin", name, "http");
  err = execute(engine, CancelToken(), *second);
  ASSERT_FALSE(err) << err.message();
  const std::string variant = kReport + " (1).bin";
  EXPECT_EQ(second->FileName, variant);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{variant, name}));
  EXPECT_TRUE(readBack(variant) == body);
  EXPECT_EQ(second->finalPath(), dir + "\\" + variant);
}

TEST_F(WindowsFileNames, AStreamIsJoinedIntoItsName) {
  ASSERT_TRUE(site.up());
  std::string list = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n", joined;
  for (int i = 0; i < 5; ++i) {
    const std::string segment = bytes(40000 + i, 10 + i);
    joined += segment;
    site.publish("/s/" + std::to_string(i) + ".ts", segment);
    list += "#EXTINF:1.0,\n/s/" + std::to_string(i) + ".ts\n";
  }
  site.publish("/v/index.m3u8", list + "#EXT-X-ENDLIST\n");

  // Without ffmpeg (none is on the path here) the transport stream is kept as it is.
  auto d = entry("/v/index.m3u8", kReport + ".ts", "hls");
  Error err = execute(engine, CancelToken(), *d);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(d->FileName, kReport + ".ts");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{kReport + ".ts"}) << "the work folder went";
  EXPECT_TRUE(readBack(kReport + ".ts") == joined);
}

TEST(WindowsFileNamesConfig, SettingsInAFolderNamedSoAreReadBackAndADamagedFileKept) {
  test::ScratchDir scratch;
  const std::string dir = scratch.path() + "\\" + kFolder + "\\Dravik";
  ASSERT_TRUE(CreateDirectoryW(win::longPath(scratch.path() + "\\" + kFolder).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(win::longPath(dir).c_str(), nullptr));
  Config cfg = defaultConfig();
  cfg.Conns = 3;
  cfg.BaseDir = scratch.path() + "\\" + kReport;
  saveConfig(dir, cfg);
  const Config back = loadConfig(dir);
  EXPECT_EQ(back.Conns, 3);
  EXPECT_EQ(back.BaseDir, cfg.BaseDir);

  ASSERT_TRUE(writeFileAtomic(dir + "\\config.json", "{damaged", 0600));
  std::string kept;
  EXPECT_EQ(loadConfig(dir, &kept).Conns, defaultConfig().Conns);
  EXPECT_TRUE(kept.starts_with("config.json.damaged-")) << kept;
  const std::vector<std::string> names = namesIn(dir);
  EXPECT_TRUE(std::find(names.begin(), names.end(), kept) != names.end()) << kept;
}

}  // namespace
}  // namespace quenvar
