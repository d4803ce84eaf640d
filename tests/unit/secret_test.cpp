#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "config/config.hpp"
#include "platform/desktop.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

using test::readText;
using test::writeText;

constexpr const char* kPrefix = "enc1:";
const std::string kPlain = "hunter2 p\u00e4ss <&> \"q\"";

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home.activate();
    dir = configDir();
  }

  std::string file() const { return dir + "/config.json"; }
  std::string keyFile() const { return dir + "/secret.key"; }

  // The "proxyPass" value as it stands in the file.
  std::string storedPass() const {
    auto doc = parseJSON(readText(file()));
    if (!doc || !(*doc)["proxyPass"].is_string()) return "<none>";
    return (*doc)["proxyPass"].get<std::string>();
  }

  // A file of an older version with a manual proxy and the given password value.
  void writeManualFile(const std::string& passValue, bool withMode = true) {
    OrderedJson j;
    j["token"] = "t";
    if (withMode) j["proxyMode"] = "manual";
    j["proxy"] = withMode ? "" : "10.0.0.1:3128";
    j["proxyHost"] = "10.0.0.1";
    j["proxyPort"] = 3128;
    j["proxyUser"] = "me";
    j["proxyPass"] = passValue;
    writeText(file(), j.dump());
  }

  test::TempHome home;
  std::string dir;
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string randomKey() {
  std::string key(32, '\0');
  randomBytes(reinterpret_cast<uint8_t*>(key.data()), key.size());
  return key;
}

TEST_F(SecretTest, PasswordIsStoredProtectedAndLoadsPlain) {
  Config cfg = loadConfig(dir);
  cfg.ProxyPass = kPlain;
  saveConfig(dir, cfg);

  const std::string text = readText(file());
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  const std::string stored = storedPass();
  EXPECT_EQ(stored.rfind(kPrefix, 0), 0u) << stored;
  EXPECT_EQ(loadConfig(dir).ProxyPass, kPlain);

  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(std::filesystem::file_size(keyFile()), 32u);

  // Every save draws a fresh nonce: equal passwords never give equal stored values.
  saveConfig(dir, cfg);
  EXPECT_NE(storedPass(), stored);
  EXPECT_EQ(loadConfig(dir).ProxyPass, kPlain);

  // An empty password stays empty and needs no key.
  EXPECT_EQ(protectSecret(dir, ""), "");
  EXPECT_EQ(unprotectSecret(dir, ""), "");
}

TEST_F(SecretTest, PlainPasswordOfAnOlderFileIsProtectedAtTheNextSave) {
  writeManualFile("oldpass");
  const std::string before = readText(file());
  Config cfg = loadConfig(dir);
  EXPECT_EQ(cfg.ProxyPass, "oldpass");
  EXPECT_EQ(readText(file()), before) << "loading alone does not rewrite the file";

  saveConfig(dir, cfg);
  EXPECT_EQ(readText(file()).find("oldpass"), std::string::npos);
  EXPECT_EQ(storedPass().rfind(kPrefix, 0), 0u);
  EXPECT_EQ(loadConfig(dir).ProxyPass, "oldpass");

  // A file rewritten by a migration at load protects the password in the same write.
  writeManualFile("legacypass", /*withMode=*/false);
  EXPECT_EQ(loadConfig(dir).ProxyPass, "legacypass");
  EXPECT_EQ(readText(file()).find("legacypass"), std::string::npos);
  EXPECT_EQ(loadConfig(dir).ProxyPass, "legacypass");
}

TEST_F(SecretTest, AnotherKeyCannotReadThePassword) {
  Config cfg = loadConfig(dir);
  cfg.ProxyPass = kPlain;
  saveConfig(dir, cfg);
  ASSERT_EQ(loadConfig(dir).ProxyPass, kPlain);
  const std::string ownKey = readText(keyFile());

  // Another user's key copied over ours, in place. The file keeps its identity and time,
  // as when the copy lands within one tick of the file system's clock.
  struct stat before {};
  ASSERT_EQ(::stat(keyFile().c_str(), &before), 0);
  writeText(keyFile(), randomKey());
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, keyFile().c_str(), times, 0), 0);
  EXPECT_EQ(loadConfig(dir).ProxyPass, "");

  // Another user's key put in place by a rename.
  writeText(keyFile() + ".other", randomKey());
  std::filesystem::rename(keyFile() + ".other", keyFile());
  EXPECT_EQ(loadConfig(dir).ProxyPass, "");

  // No key at all.
  std::filesystem::remove(keyFile());
  EXPECT_EQ(loadConfig(dir).ProxyPass, "");

  // Our own key back: the stored value is intact.
  writeText(keyFile(), ownKey);
  EXPECT_EQ(loadConfig(dir).ProxyPass, kPlain);
}

TEST_F(SecretTest, CorruptProtectedValueLoadsEmpty) {
  const std::string good = protectSecret(dir, "pw");
  ASSERT_EQ(good.rfind(kPrefix, 0), 0u);
  ASSERT_EQ(unprotectSecret(dir, good), "pw");
  const std::string payload = good.substr(5);

  std::string tampered = good;
  char& mid = tampered[5 + payload.size() / 2];
  mid = mid == 'A' ? 'B' : 'A';

  const std::string cases[] = {
      "enc1:",
      "enc1:!!!!",
      "enc1:AAAA",
      "enc1:" + std::string(64, 'A'),
      good.substr(0, good.size() - 4),
      good.substr(0, good.size() - 1),
      good + "AAAA",
      tampered,
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(unprotectSecret(dir, value), "");
    writeManualFile(value);
    EXPECT_EQ(loadConfig(dir).ProxyPass, "");
  }
}

TEST_F(SecretTest, UnusableKeyFileIsReplaced) {
  writeText(keyFile(), "short");
  const std::string stored = protectSecret(dir, "pw");
  ASSERT_EQ(stored.rfind(kPrefix, 0), 0u);
  EXPECT_EQ(unprotectSecret(dir, stored), "pw");
  EXPECT_EQ(std::filesystem::file_size(keyFile()), 32u);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
}

TEST_F(SecretTest, NothingIsStoredWhenProtectionIsImpossible) {
  // A folder whose parent is a regular file: no key can be made there.
  const std::string blocker = home.path() + "/blocker";
  writeText(blocker, "a file");
  const std::string bad = blocker + "/Dravik";
  EXPECT_EQ(protectSecret(bad, "pw"), "");

  Config cfg = defaultConfig();
  cfg.ProxyPass = "pw-in-clear";
  const std::string text = encodeConfig(bad, cfg);
  EXPECT_EQ(text.find("pw-in-clear"), std::string::npos);
  EXPECT_NE(text.find("\"proxyPass\": \"\""), std::string::npos);
}

}  // namespace
}  // namespace quenvar
