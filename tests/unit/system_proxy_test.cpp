// The system proxy: the one parser of proxy-server and exception texts, the registry tool's
// output, and the Linux sources (GNOME, KDE, the environment) rendered into those texts.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "network/system_proxy.hpp"
#include "platform/system_proxy.hpp"
#include "support/temp_home.hpp"

namespace quenvar {
namespace {

std::string described(const std::optional<ProxySpec>& spec) {
  if (!spec) return "none";
  std::string text = describeProxy(spec, "");
  if (!spec->User.empty()) text += " user=" + spec->User + ":" + spec->Pass;
  return text + " bypass=" + spec->Bypass;
}

TEST(ParseWinProxy, ServerAndExceptionTexts) {
  struct Case {
    bool enabled;
    const char* server;
    const char* overrides;
    const char* want;
  };
  const Case cases[] = {
      {true, "10.0.0.5:3128", "", "HTTP 10.0.0.5:3128 bypass="},
      {false, "10.0.0.5:3128", "", "none"},
      {true, "  ", "", "none"},
      {true, "http=10.0.0.5:3128;https=10.0.0.6:3129", "", "HTTP 10.0.0.6:3129 bypass="},
      {true, "socks=10.0.0.7:1080", "", "SOCKS5 10.0.0.7:1080 bypass="},
      {true, "ftp=10.0.0.8:21", "", "none"},
      {true, "10.0.0.5:3128;", "", "HTTP 10.0.0.5:3128 bypass="},
      {true, "socks5://10.0.0.7:1080", "", "SOCKS5 10.0.0.7:1080 bypass="},
      {true, "https=socks5://[::1]:1080;", "", "SOCKS5 [::1]:1080 bypass="},
      {true, "http=bad;socks=10.0.0.7:1080", "", "SOCKS5 10.0.0.7:1080 bypass="},
      {true, "HTTP = 10.0.0.5:3128 ; http=10.0.0.9:80", "", "HTTP 10.0.0.9:80 bypass="},
      {true, "10.0.0.5:3128", "*.lan;<local>; ;10.*",
       "HTTP 10.0.0.5:3128 bypass=*.lan,<local>,10.*"},
      {true, "user:pw@10.0.0.5:3128", "", "HTTP 10.0.0.5:3128 user=user:pw bypass="},
      {true, "http=http://u:p%3Bw@10.0.0.5:3128/;", "", "HTTP 10.0.0.5:3128 user=u:p;w bypass="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " | " + c.overrides);
    EXPECT_EQ(described(parseWinProxy(c.enabled, c.server, c.overrides)), c.want);
  }
}

TEST(ParseWinProxy, EveryUnreadableEntryIsReported) {
  struct Case {
    const char* server;
    const char* want;
    const char* reported;  // protocol=address, one per line
  };
  const Case cases[] = {
      {"garbage", "none", "=garbage\n"},
      {"10.0.0.5:3128", "HTTP 10.0.0.5:3128 bypass=", ""},
      {"https=h:x;http=10.0.0.5:3128;socks=s:0;ftp=f:y",
       "HTTP 10.0.0.5:3128 bypass=", "https=h:x\nsocks=s:0\n"},
      {"http=10.0.0.5:3128;*=http://u:p@h:x", "HTTP 10.0.0.5:3128 bypass=", "*=http://u:p@h:x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    std::string reported;
    auto spec = parseWinProxy(true, c.server, "", [&](std::string_view p, std::string_view a) {
      reported += std::string(p) + "=" + std::string(a) + "\n";
    });
    EXPECT_EQ(described(spec), c.want);
    EXPECT_EQ(reported, c.reported);
  }
}

// `reg query` output as the tool prints it: CR LF line ends, a blank line after the key, four
// spaces of indentation and between the columns, REG_BINARY values, a name with spaces.
constexpr const char* kRegOn =
    "\r\n"
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
    "    DisableCachingOfSSLPages    REG_DWORD    0x0\r\n"
    "    IE5_UA_Backup_Flag    REG_SZ    5.0\r\n"
    "    User Agent    REG_SZ    Mozilla/4.0 (compatible; MSIE 8.0; Win32)\r\n"
    "    CertificateRevocation    REG_DWORD    0x1\r\n"
    "    ZonesSecurityUpgrade    REG_BINARY    E2A0E7C3B3A5D901\r\n"
    "    ProxyEnable    REG_DWORD    0x1\r\n"
    "    ProxyServer    REG_SZ    http=10.0.0.5:3128;https=10.0.0.6:3129;ftp=10.0.0.8:21\r\n"
    "    ProxyOverride    REG_SZ    *.corp.lan;<local>\r\n"
    "    EnableNegotiate    REG_DWORD    0x1\r\n"
    "    SecureProtocols    REG_DWORD    0xa80\r\n"
    "\r\n"
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\5.0\r\n"
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Cache\r\n";

constexpr const char* kRegOffWithScript =
    "\r\n"
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
    "    ProxyEnable    REG_DWORD    0x0\r\n"
    "    ProxyServer    REG_SZ    10.0.0.5:3128\r\n"
    "    AutoConfigURL    REG_SZ    http://wpad.corp.lan/proxy.pac   \r\n"
    "    ProxySettingsPerUser    REG_BINARY    01\r\n"
    "\r\n";

TEST(RegQuery, CapturedOutputsGiveTheSetting) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
    const char* pac;
  };
  const Case cases[] = {
      {"proxy on", kRegOn, "HTTP 10.0.0.6:3129 bypass=*.corp.lan,<local>", ""},
      {"proxy off, script address shown", kRegOffWithScript, "none",
       "http://wpad.corp.lan/proxy.pac"},
      // LF only, tabs between the columns, and the enable flag in another spelling.
      {"tabs and LF", "\tProxyEnable\tREG_DWORD\t0x1\n\tProxyServer\tREG_SZ\t10.0.0.5:3128\n",
       "HTTP 10.0.0.5:3128 bypass=", ""},
      {"enable flag 0x01 is not on",
       "    ProxyEnable    REG_DWORD    0x01\r\n"
       "    ProxyServer    REG_SZ    10.0.0.5:3128\r\n",
       "none", ""},
      {"later line wins",
       "    ProxyEnable    REG_DWORD    0x1\r\n"
       "    ProxyServer    REG_SZ    10.0.0.5:3128\r\n"
       "    ProxyServer    REG_SZ    10.0.0.9:8080\r\n",
       "HTTP 10.0.0.9:8080 bypass=", ""},
      {"a value of another type is not read",
       "    ProxyEnable    REG_DWORD    0x1\r\n"
       "    ProxyServer    REG_EXPAND_SZ    10.0.0.5:3128\r\n",
       "none", ""},
      {"empty", "", "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemProxySetting s = settingFromRegQuery(c.text);
    EXPECT_EQ(described(parseWinProxy(s.enabled, s.server, s.bypass)), c.want);
    EXPECT_EQ(s.autoConfigURL, c.pac);
  }
  auto values = parseRegQuery(kRegOn);
  EXPECT_EQ(values.count("User Agent"), 0u) << "a name with spaces is not taken";
  EXPECT_EQ(values.count("Agent"), 0u);
  EXPECT_EQ(values.count("ZonesSecurityUpgrade"), 0u) << "REG_BINARY is not taken";
  EXPECT_EQ(values["SecureProtocols"], "0xa80");
}

// The environment and PATH of the process, replaced for one test and restored after.
class SystemProxyPosix : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                          "HTTP_PROXY",  "all_proxy",   "ALL_PROXY",
                                          "no_proxy",    "NO_PROXY",    "PATH"};
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      if (std::string(v) != "PATH") ::unsetenv(v);
    }
    // Only the stand-ins are found: no real desktop tool of this machine answers.
    ::setenv("PATH", bin().c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved) {
      value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    }
  }

  std::string bin() const { return dir.path(); }
  std::string calls() const { return test::readText(dir.path() + "/calls"); }

  // A stand-in for a desktop tool: records its arguments, one call per line, and prints the
  // answer of the first case whose pattern matches them all (a shell `case` pattern).
  void standIn(const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& answers) {
    std::string script = "#!/bin/sh\necho \"$*\" >> '" + dir.path() + "/calls'\ncase \"$*\" in\n";
    for (const auto& [pattern, answer] : answers) {
      script += "  " + pattern + ") printf '%s\\n' \"" + answer + "\" ;;\n";
    }
    script += "  *) exit 1 ;;\nesac\n";
    test::writeText(dir.path() + "/" + name, script);
    ::chmod((dir.path() + "/" + name).c_str(), 0755);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  test::TempHome dir;
};

TEST_F(SystemProxyPosix, GnomeManualSettingIsReadWithSeparateArguments) {
  standIn("gsettings", {{"'get org.gnome.system.proxy mode'", "'manual'"},
                        {"'get org.gnome.system.proxy.http host'", "'10.0.0.5'"},
                        {"'get org.gnome.system.proxy.http port'", "3128"},
                        {"'get org.gnome.system.proxy.https host'", "''"},
                        {"'get org.gnome.system.proxy.https port'", "0"},
                        {"'get org.gnome.system.proxy.socks host'", "'10.0.0.7'"},
                        {"'get org.gnome.system.proxy.socks port'", "1080"},
                        {"'get org.gnome.system.proxy ignore-hosts'",
                         "['localhost', '127.0.0.0/8', '*.corp.lan']"}});
  ::setenv("https_proxy", "http://10.9.9.9:8080", 1);  // the desktop's setting wins
  SystemProxy found = systemProxy();
  EXPECT_EQ(found.source, "gnome");
  EXPECT_EQ(described(found.spec), "HTTP 10.0.0.5:3128 bypass=localhost,127.0.0.0/8,*.corp.lan");
  EXPECT_NE(calls().find("get org.gnome.system.proxy mode\n"), std::string::npos) << calls();
}

TEST_F(SystemProxyPosix, GnomeAutoShowsTheScriptAddressAndNoneLeavesItToTheVariables) {
  standIn("gsettings", {{"'get org.gnome.system.proxy mode'", "'auto'"},
                        {"'get org.gnome.system.proxy autoconfig-url'", "'http://wpad/x.pac'"}});
  ::setenv("https_proxy", "http://10.9.9.9:8080", 1);
  SystemProxy found = systemProxy();
  EXPECT_EQ(found.source, "gnome");
  EXPECT_EQ(found.pac, "http://wpad/x.pac");
  EXPECT_FALSE(found.spec) << "an auto-configuration script is never fetched";

  standIn("gsettings", {{"'get org.gnome.system.proxy mode'", "'none'"}});
  found = systemProxy();
  EXPECT_EQ(found.source, "environment");
  EXPECT_EQ(described(found.spec), "HTTP 10.9.9.9:8080 bypass=");
}

TEST_F(SystemProxyPosix, KdeManualSetting) {
  standIn("kreadconfig5",
          {{"'--file kioslaverc --group Proxy Settings --key ProxyType'", "1"},
           {"'--file kioslaverc --group Proxy Settings --key httpsProxy'", ""},
           {"'--file kioslaverc --group Proxy Settings --key httpProxy'", "http://10.0.0.5 3128"},
           {"'--file kioslaverc --group Proxy Settings --key socksProxy'", ""},
           {"'--file kioslaverc --group Proxy Settings --key NoProxyFor'", "localhost,.corp.lan"}});
  SystemProxy found = systemProxy();
  EXPECT_EQ(found.source, "kde");
  EXPECT_EQ(described(found.spec), "HTTP 10.0.0.5:3128 bypass=localhost,.corp.lan");
}

// A ";" in a desktop's value would start an entry of another protocol in the server text.
TEST_F(SystemProxyPosix, DesktopValuesWithSemicolonsAreUnusable) {
  standIn("gsettings", {{"'get org.gnome.system.proxy mode'", "'manual'"},
                        {"'get org.gnome.system.proxy.http host'", "'a;socks=10.0.0.7'"},
                        {"'get org.gnome.system.proxy.http port'", "1080"},
                        {"'get org.gnome.system.proxy.https host'", "''"},
                        {"'get org.gnome.system.proxy.socks host'", "''"},
                        {"'get org.gnome.system.proxy ignore-hosts'", "[]"}});
  SystemProxy found = systemProxy();
  EXPECT_EQ(found.source, "gnome");
  EXPECT_EQ(described(found.spec), "none");

  ::unlink((bin() + "/gsettings").c_str());
  standIn(
      "kreadconfig5",
      {{"'--file kioslaverc --group Proxy Settings --key ProxyType'", "1"},
       {"'--file kioslaverc --group Proxy Settings --key httpsProxy'", "http://10.0.0.6 3129"},
       {"'--file kioslaverc --group Proxy Settings --key httpProxy'", "http://a;https=10.0.0.9 80"},
       {"'--file kioslaverc --group Proxy Settings --key socksProxy'", ""},
       {"'--file kioslaverc --group Proxy Settings --key NoProxyFor'", ""}});
  found = systemProxy();
  EXPECT_EQ(found.source, "kde");
  EXPECT_EQ(described(found.spec), "HTTP 10.0.0.6:3129 bypass=") << "not 10.0.0.9";
}

// The setting is read every few seconds: an unreadable value shows in the log once, without
// its password.
TEST_F(SystemProxyPosix, UnreadableValuesAreLoggedOnceWithoutPasswords) {
  const std::string logPath = dir.path() + "/dravik.log";
  ASSERT_TRUE(openLogFile(logPath));
  ::setenv("http_proxy", "http://alice:Pa55word@proxy.unreadable.test:http/", 1);
  ::setenv("https_proxy", "http://bob:S3cret@proxy.unreadable.test:1;socks=10.0.0.7:1080", 1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(systemProxy().spec);
  closeLogFile();
  const std::string log = test::readText(logPath);
  EXPECT_EQ(log.find("Pa55word"), std::string::npos) << log;
  EXPECT_EQ(log.find("S3cret"), std::string::npos) << log;
  for (const char* line : {"system proxy (environment): ignoring the unreadable https_proxy "
                           "\"http://***@proxy.unreadable.test:1;socks=10.0.0.7:1080\"\n",
                           "system proxy (environment): ignoring the unreadable http proxy address "
                           "\"http://***@proxy.unreadable.test:http/\"\n"}) {
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << line << " in:\n" << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged again:\n" << log;
  }
}

TEST_F(SystemProxyPosix, EnvironmentVariables) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* want;
  };
  const Case cases[] = {
      {{}, "none"},
      {{{"http_proxy", "http://10.0.0.5:3128/"}}, "HTTP 10.0.0.5:3128 bypass="},
      {{{"HTTP_PROXY", "10.0.0.5:3128"}, {"HTTPS_PROXY", "10.0.0.6:3129"}},
       "HTTP 10.0.0.6:3129 bypass="},
      {{{"https_proxy", "https://proxy.corp:443"}}, "HTTPS proxy.corp:443 bypass="},
      {{{"ALL_PROXY", "socks5h://10.0.0.7:1080"}, {"no_proxy", "localhost,.corp.lan, 10.0.0.0/8"}},
       "SOCKS5 10.0.0.7:1080 bypass=localhost,.corp.lan,10.0.0.0/8"},
      {{{"all_proxy", "socks4a://10.0.0.7:1080"}}, "SOCKS4 10.0.0.7:1080 bypass="},
      {{{"http_proxy", "garbage"}}, "none"},
      // User information is read and percent-decoded; a path is ignored.
      {{{"http_proxy", "http://alice:pw@127.0.0.1:3128"}},
       "HTTP 127.0.0.1:3128 user=alice:pw bypass="},
      {{{"http_proxy", "http://alice:pw@127.0.0.1:3128/"}},
       "HTTP 127.0.0.1:3128 user=alice:pw bypass="},
      {{{"HTTPS_PROXY", "http://bob%41:pa%20ss@10.0.0.6:3129/proxy?x=1"}},
       "HTTP 10.0.0.6:3129 user=bobA:pa ss bypass="},
      // Characters that separate the server text's entries stay inside the password.
      {{{"all_proxy", "socks5://u:p=q;r@10.0.0.7:1080"}},
       "SOCKS5 10.0.0.7:1080 user=u:p=q;r bypass="},
      // A ";" outside the user information never makes an entry of its own.
      {{{"http_proxy", "http://a;socks=10.0.0.7:1080"}}, "none"},
      {{{"http_proxy", "10.0.0.5:3128;socks=10.0.0.7:1080"}, {"https_proxy", "10.0.0.6:3129"}},
       "HTTP 10.0.0.6:3129 bypass="},
  };
  for (const auto& c : cases) {
    for (const char* v : kVars) {
      if (std::string(v) != "PATH") ::unsetenv(v);
    }
    for (auto [name, value] : c.vars) ::setenv(name, value, 1);
    SCOPED_TRACE(c.want);
    EXPECT_EQ(described(systemProxy().spec), c.want);
  }
}

}  // namespace
}  // namespace quenvar
