#pragma once
// Config is the settings record with its nested Category and Queue records, the factory
// defaults, and the file "config.json": load with repairs and migrations, save via rename.
// None of these functions lock: callers serialise saves (the engine lock).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace quenvar {

// A list that distinguishes never-set (written as null) from empty (written as []).
template <class T>
using OptList = std::optional<std::vector<T>>;

struct Category {
  std::string Name;
  OptList<std::string> Exts;
  std::string Dir;
};

struct Queue {
  std::string ID;
  std::string Name;
  int64_t MaxParallel = 0;
  bool Schedule = false;
  std::string StartAt;
  std::string StopAt;
  OptList<int64_t> Days;
  std::string Action;
};

// Fields start at their zero values; defaultConfig() gives the factory settings.
struct Config {
  std::string Token;
  std::string BaseDir;
  int64_t MaxConcurrent = 0;
  int64_t Conns = 0;
  int64_t SpeedLimitKB = 0;
  int64_t Retries = 0;
  std::string Proxy;
  std::string ProxyMode;
  std::string ProxyType;
  std::string ProxyHost;
  int64_t ProxyPort = 0;
  std::string ProxyUser;
  std::string ProxyPass;  // plain in memory, protected in the file
  std::string ProxyBypass;
  std::string UserAgent;
  bool ClipboardWatch = false;
  bool KeepBackground = false;
  bool Sound = false;
  bool NoAskRemove = false;
  bool RemoveFiles = false;
  std::string AfterAll;
  std::string Lang;
  bool LangAuto = false;  // "langAuto": Lang chosen at a first start, not by the user
  std::string Theme;
  bool ExtIntercept = false;
  bool ResumeAtStart = false;  // downloads a stop or crash interrupted go on at the next start
  std::string CAFile;          // a PEM file of CAs trusted beside the system's; "" for none
  OptList<Category> Categories;
  OptList<Queue> Queues;
};

inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0 Safari/537.36";
inline constexpr const char* kDefaultBypass =
    "localhost, 127.0.0.1, ::1, <local>, 192.168.0.0/16, 10.0.0.0/8, 172.16.0.0/12";

std::vector<Category> defaultCategories();
Queue defaultQueue();
// The factory settings with a fresh token.
Config defaultConfig();

// The record as JSON with every key, the password as held (in plain text).
OrderedJson toJSON(const Config& cfg);
// Decodes a JSON value into a zero record, taking the password as it stands; none when a value
// has the wrong type.
std::optional<Config> decodeConfig(const Json& doc);

// The file's bytes for `cfg`; `dir` is the folder whose key protects the proxy password.
std::string encodeConfig(const std::string& dir, const Config& cfg);
// Decodes the file's bytes into a zero record; none when it is not JSON or a value has the
// wrong type. A protected password comes back as plain text ("" when it cannot be read).
std::optional<Config> decodeConfig(const std::string& dir, const std::string& text);

// Applies the load-time repairs and migrations to a decoded record, taking missing values from
// `defaults`; true when the file must be rewritten.
bool repairConfig(Config& cfg, const Config& defaults);

// Reads "config.json" in `dir`; never fails. A missing file gets the defaults written. A file
// that does not decode is kept aside (its new name, in `dir`, goes to `kept`) and the defaults
// are written in its place; one that is there but cannot be read is left alone. Both are logged.
Config loadConfig(const std::string& dir, std::string* kept = nullptr);
// Writes "config.json" in `dir` through "config.json.tmp"; reports nothing. Something in its
// place that cannot be read is never replaced.
void saveConfig(const std::string& dir, const Config& cfg);

}  // namespace quenvar
