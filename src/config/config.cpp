/*
 * Turns the settings record into the text of "config.json" and back, and keeps that file usable.
 * loadConfig reads the text, decodeConfig fills a zero record from it, repairConfig fills gaps and
 * migrates old values, and saveConfig writes the result when the repairs ask for it. The proxy
 * password changes form only in the two functions that take the folder, encodeConfig and the
 * decodeConfig beside it. A file that cannot be read is not overwritten, and a damaged one is
 * replaced only after it has been kept aside.
 */
#include "config/config.hpp"

#include <chrono>
#include <filesystem>

#include "base/json.hpp"
#include "base/local_time.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"
#include "config/data_file.hpp"
#include "config/proxy_spec.hpp"
#include "platform/desktop.hpp"
#include "platform/language.hpp"

namespace quenvar {

namespace {

// An empty `exts` leaves the list unset, so "General" is written with null instead of [].
Category category(std::string name, std::vector<std::string> exts) {
  Category c;
  c.Name = std::move(name);
  if (!exts.empty()) c.Exts = std::move(exts);
  return c;
}

// Keeps the two states of an OptList apart in the file: unset gives null, set but empty gives [].
template <class T>
OrderedJson listOrNull(const OptList<T>& list) {
  if (!list) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *list) out.push_back(item);
  return out;
}

OrderedJson encodeCategory(const Category& c) {
  OrderedJson j;
  j["name"] = c.Name;
  j["exts"] = listOrNull(c.Exts);
  j["dir"] = c.Dir;
  return j;
}

OrderedJson encodeQueue(const Queue& q) {
  OrderedJson j;
  j["id"] = q.ID;
  j["name"] = q.Name;
  j["maxParallel"] = q.MaxParallel;
  j["schedule"] = q.Schedule;
  j["startAt"] = q.StartAt;
  j["stopAt"] = q.StopAt;
  j["days"] = listOrNull(q.Days);
  j["action"] = q.Action;
  return j;
}

// The single reads are not checked; the reader is asked once, at the end, whether they went well.
bool decodeCategory(JsonReader& r, Category& c) {
  r.read("name", c.Name);
  r.read("exts", c.Exts);
  r.read("dir", c.Dir);
  return r.ok();
}

bool decodeQueue(JsonReader& r, Queue& q) {
  r.read("id", q.ID);
  r.read("name", q.Name);
  r.read("maxParallel", q.MaxParallel);
  r.read("schedule", q.Schedule);
  r.read("startAt", q.StartAt);
  r.read("stopAt", q.StopAt);
  r.read("days", q.Days);
  r.read("action", q.Action);
  return r.ok();
}

// Brings a path to one spelling for comparison, by its text alone and without touching the disk:
// "/home/u/x/../Downloads/" becomes "/home/u/Downloads". The size test keeps the root "/" from
// being emptied.
std::string cleanPath(const std::string& p) {
  std::string n = pathText(fsPath(p).lexically_normal());
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

// A base folder of older versions: the Downloads folder with "Dravik" or "Quenvar" appended.
bool isLegacyBaseDir(const std::string& baseDir, const std::string& downloads) {
  // Cleaned first, because filename() is empty for a path that ends in a separator.
  const std::filesystem::path base = fsPath(cleanPath(baseDir));
  std::string last = pathText(base.filename());
  if (last != "Dravik" && last != "Quenvar") return false;
  // The parent is compared without regard to ASCII case, while the last folder's name above must
  // match exactly.
  return equalFold(cleanPath(pathText(base.parent_path())), cleanPath(downloads));
}

}  // namespace

std::vector<Category> defaultCategories() {
  return {
      category("General", {}),
      category("Compressed",
               {"zip", "rar", "7z", "gz", "tgz", "bz2", "xz", "tar", "zst", "cab", "iso", "img"}),
      category("Documents", {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "epub",
                             "mobi", "csv", "rtf", "odt"}),
      category("Music", {"mp3", "flac", "wav", "aac", "m4a", "ogg", "wma", "opus"}),
      category("Video", {"mp4", "mkv", "avi", "mov", "wmv", "flv", "webm", "m4v", "ts", "mpg",
                         "mpeg", "3gp"}),
      category("Programs", {"exe", "msi", "apk", "dmg", "deb", "rpm", "appx", "msix", "bat"}),
      category("Images",
               {"jpg", "jpeg", "png", "gif", "webp", "bmp", "svg", "tif", "tiff", "heic"}),
  };
}

Queue defaultQueue() {
  Queue q;
  q.ID = "main";
  q.Name = "Main";
  q.MaxParallel = 3;
  q.Action = "none";
  return q;
}

// Fields not set here keep their zero values, among them SpeedLimitKB and LangAuto. BaseDir is the
// plain Downloads folder, and repairConfig relies on that when it looks for legacy folders below
// it.
Config defaultConfig() {
  Config c;
  c.Token = randID(32);
  c.BaseDir = downloadsDir();
  c.MaxConcurrent = 4;
  c.Conns = 8;
  c.Retries = 6;
  c.ProxyMode = "system";
  c.ProxyType = "http";
  c.ProxyBypass = kDefaultBypass;
  c.UserAgent = kDefaultUserAgent;
  c.Sound = true;
  c.AfterAll = "none";
  c.Lang = "fa";
  c.Theme = "dark";
  c.ExtIntercept = true;
  c.Categories = defaultCategories();
  c.Queues = std::vector<Queue>{defaultQueue()};
  return c;
}

OrderedJson toJSON(const Config& c) {
  OrderedJson j;
  j["token"] = c.Token;
  j["baseDir"] = c.BaseDir;
  j["maxConcurrent"] = c.MaxConcurrent;
  j["conns"] = c.Conns;
  j["speedLimitKB"] = c.SpeedLimitKB;
  j["retries"] = c.Retries;
  j["proxy"] = "";  // the pre-mode address is only ever read, by the migration
  j["proxyMode"] = c.ProxyMode;
  j["proxyType"] = c.ProxyType;
  j["proxyHost"] = c.ProxyHost;
  j["proxyPort"] = c.ProxyPort;
  j["proxyUser"] = c.ProxyUser;
  j["proxyPass"] = c.ProxyPass;
  j["proxyBypass"] = c.ProxyBypass;
  j["userAgent"] = c.UserAgent;
  j["clipboardWatch"] = c.ClipboardWatch;
  j["keepBackground"] = c.KeepBackground;
  j["sound"] = c.Sound;
  j["noAskRemove"] = c.NoAskRemove;
  j["removeFiles"] = c.RemoveFiles;
  j["afterAll"] = c.AfterAll;
  j["lang"] = c.Lang;
  // Unlike the other keys, this one is left out when it is false.
  if (c.LangAuto) j["langAuto"] = true;
  j["theme"] = c.Theme;
  j["extIntercept"] = c.ExtIntercept;
  j["resumeAtStart"] = c.ResumeAtStart;
  j["caFile"] = c.CAFile;
  // Null stands for a list that was never set; a set one replaces it, even when it has no items.
  j["categories"] = nullptr;
  if (c.Categories) {
    j["categories"] = OrderedJson::array();
    for (const auto& cat : *c.Categories) j["categories"].push_back(encodeCategory(cat));
  }
  j["queues"] = nullptr;
  if (c.Queues) {
    j["queues"] = OrderedJson::array();
    for (const auto& q : *c.Queues) j["queues"].push_back(encodeQueue(q));
  }
  return j;
}

std::string encodeConfig(const std::string& dir, const Config& c) {
  OrderedJson j = toJSON(c);
  // Replaces the plain password that toJSON has put in, so this has to come before the dump.
  j["proxyPass"] = protectSecret(dir, c.ProxyPass);
  return dumpJSON(j, 2);
}

std::optional<Config> decodeConfig(const std::string& dir, const std::string& text) {
  auto doc = parseJSON(text);
  if (!doc) return std::nullopt;
  // The overload for a parsed document takes the password as it stands in the file, still
  // protected; the next line makes it plain.
  auto c = decodeConfig(*doc);
  if (c) c->ProxyPass = unprotectSecret(dir, c->ProxyPass);
  return c;
}

std::optional<Config> decodeConfig(const Json& doc) {
  Config c;
  JsonReader r(doc);
  r.read("token", c.Token);
  r.read("baseDir", c.BaseDir);
  r.read("maxConcurrent", c.MaxConcurrent);
  r.read("conns", c.Conns);
  r.read("speedLimitKB", c.SpeedLimitKB);
  r.read("retries", c.Retries);
  r.read("proxy", c.Proxy);
  r.read("proxyMode", c.ProxyMode);
  r.read("proxyType", c.ProxyType);
  r.read("proxyHost", c.ProxyHost);
  r.read("proxyPort", c.ProxyPort);
  r.read("proxyUser", c.ProxyUser);
  r.read("proxyPass", c.ProxyPass);
  r.read("proxyBypass", c.ProxyBypass);
  r.read("userAgent", c.UserAgent);
  r.read("clipboardWatch", c.ClipboardWatch);
  r.read("keepBackground", c.KeepBackground);
  r.read("sound", c.Sound);
  r.read("noAskRemove", c.NoAskRemove);
  r.read("removeFiles", c.RemoveFiles);
  r.read("afterAll", c.AfterAll);
  r.read("lang", c.Lang);
  r.read("langAuto", c.LangAuto);
  r.read("theme", c.Theme);
  r.read("extIntercept", c.ExtIntercept);
  r.read("resumeAtStart", c.ResumeAtStart);
  r.read("caFile", c.CAFile);
  bool present = false;
  // Gathered outside the record and moved in only when the key was present, so that a missing list
  // stays unset.
  std::vector<Category> cats;
  r.readObjects("categories", present, [&](JsonReader& item) {
    // The item is added first and then filled in place. One that fails half-way does no harm,
    // since the whole record is dropped below.
    cats.emplace_back();
    return decodeCategory(item, cats.back());
  });
  if (present) c.Categories = std::move(cats);
  // Cleared so that the answer for the categories cannot stand in for the queues.
  present = false;
  std::vector<Queue> queues;
  r.readObjects("queues", present, [&](JsonReader& item) {
    queues.emplace_back();
    return decodeQueue(item, queues.back());
  });
  if (present) c.Queues = std::move(queues);
  // One failed value refuses the whole record, and loadConfig then treats the file as damaged.
  if (!r.ok()) return std::nullopt;
  return c;
}

// Only the token, the legacy folder and the proxy migration ask for a rewrite. The other repairs
// stay in memory, and are made again at each load until something saves the record.
bool repairConfig(Config& c, const Config& defaults) {
  bool rewrite = false;
  if (c.Token.empty()) {
    // Written at once: a second start hands its links over with the token it reads from the file.
    c.Token = defaults.Token;
    rewrite = true;
  }
  if (c.BaseDir.empty()) c.BaseDir = defaults.BaseDir;
  if (c.MaxConcurrent < 1) c.MaxConcurrent = 4;
  if (c.Conns < 1) c.Conns = 8;
  // Zero is a valid number of retries and is kept; only a negative one is replaced.
  if (c.Retries < 0) c.Retries = 6;
  if (c.UserAgent.empty()) c.UserAgent = kDefaultUserAgent;
  if (c.Lang.empty()) c.Lang = "fa";
  if (c.Theme.empty()) c.Theme = "dark";
  // Comes after an empty BaseDir has been filled. With "/home/u/Downloads" as the default,
  // "/home/u/Downloads/Quenvar" becomes "/home/u/Downloads".
  if (isLegacyBaseDir(c.BaseDir, defaults.BaseDir)) {
    c.BaseDir = defaults.BaseDir;
    rewrite = true;
  }
  if (!c.Categories || c.Categories->empty()) c.Categories = defaultCategories();
  if (!c.Queues || c.Queues->empty()) c.Queues = std::vector<Queue>{defaultQueue()};
  if (c.AfterAll.empty()) c.AfterAll = "none";
  if (c.ProxyMode.empty()) {
    std::string_view legacy = trimSpace(c.Proxy);
    auto spec = legacy.empty() ? std::nullopt : hostPortSpec("http", legacy);
    if (spec) {
      c.ProxyMode = "manual";
      c.ProxyType = spec->Type;
      c.ProxyHost = spec->Host;
      c.ProxyPort = spec->Port;
    } else {
      c.ProxyMode = "system";
    }
    // `legacy` points into this string and must not be used from here on.
    c.Proxy.clear();
    rewrite = true;
  }
  if (c.ProxyType.empty()) c.ProxyType = "http";
  // Must follow the migration, which decides the mode. In manual mode an empty bypass list is kept
  // and means that nothing was listed.
  if (c.ProxyBypass.empty() && c.ProxyMode != "manual") c.ProxyBypass = kDefaultBypass;
  return rewrite;
}

Config loadConfig(const std::string& dir, std::string* kept) {
  // Built before the read because every outcome needs it, either as the result or as the source
  // for repairs. Its token is new at each call, so it lasts only once it is saved.
  Config defaults = defaultConfig();
  const std::string path = dir + "/config.json";
  std::string text;
  switch (readDataFile(path, text)) {
    case DataFileRead::missing:
      // A first start speaks the system's language; the page may still switch to the
      // browser's while the choice is the program's own.
      defaults.Lang = systemLanguage();
      defaults.LangAuto = true;
      saveConfig(dir, defaults);
      return defaults;
    case DataFileRead::unreadable:
      logLine(path + " cannot be read: the default settings are used and the file is left alone");
      return defaults;
    case DataFileRead::ok:
      break;
  }
  auto decoded = decodeConfig(dir, text);
  if (!decoded) {
    // The order matters: the damaged file gets its other name first, and only then may the
    // defaults take its place.
    const std::string aside = keepDamagedFile(path, localTime(std::chrono::system_clock::now()));
    if (aside.empty()) {
      logLine(path + " is damaged and cannot be kept aside: the default settings are used and " +
              "the file is left alone");
      // Returns without saving, which would overwrite the only copy of the user's settings.
      return defaults;
    }
    logLine(path + " is damaged: kept as " + aside + ", the default settings are used");
    saveConfig(dir, defaults);
    if (kept) *kept = pathText(fsPath(aside).filename());
    return defaults;
  }
  if (repairConfig(*decoded, defaults)) saveConfig(dir, *decoded);
  return *decoded;
}

void saveConfig(const std::string& dir, const Config& cfg) {
  const std::string path = dir + "/config.json";
  // What is there but cannot be read is the user's to sort out; settings made without it never
  // replace it.
  std::string current;
  // A missing file and a readable one both go on to the write; the text read here is not used.
  if (readDataFile(path, current) == DataFileRead::unreadable) return;
  // Mode 0600 leaves reading and writing to the owner alone, as the file holds the token.
  writeFileAtomic(path, encodeConfig(dir, cfg), 0600);
}

}  // namespace quenvar
