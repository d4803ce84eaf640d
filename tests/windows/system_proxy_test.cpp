// The proxy setting as the registry tool prints it: captured text, and the tool itself.

#include <gtest/gtest.h>

#include "platform/system_proxy.hpp"
#include "support.hpp"

namespace quenvar {
namespace {

// As "reg query" prints the key on Windows 10 (CRLF lines, four-blank separators).
const char* kWindowsOutput =
    "\r\n"
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
    "    CertificateRevocation    REG_DWORD    0x1\r\n"
    "    DisableCachingOfSSLPages    REG_DWORD    0x0\r\n"
    "    IE5_UA_Backup_Flag    REG_SZ    5.0\r\n"
    "    PrivacyAdvanced    REG_DWORD    0x1\r\n"
    "    SecureProtocols    REG_DWORD    0xa80\r\n"
    "    User Agent    REG_SZ    Mozilla/4.0 (compatible; MSIE 8.0; Win32)\r\n"
    "    ZonesSecurityUpgrade    REG_BINARY    2EDE3C7A1B9AD901\r\n"
    "    ProxyEnable    REG_DWORD    0x1\r\n"
    "    ProxyServer    REG_SZ    http=10.0.0.5:3128;https=10.0.0.6:3129  \r\n"
    "    ProxyOverride    REG_SZ    *.lan;<local>; ;10.*\r\n"
    "    AutoConfigURL    REG_SZ    http://wpad.corp/proxy.pac\r\n"
    "    AutoDetect    REG_DWORD    0x0\r\n"
    "\r\n"
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
    "Settings\\5.0\r\n"
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
    "Settings\\Connections\r\n";

TEST(RegQueryText, CapturedOutputGivesTheSetting) {
  const SystemProxySetting s = settingFromRegQuery(kWindowsOutput);
  EXPECT_TRUE(s.enabled);
  // The line in the captured text ends with two blanks before its CRLF; they must not reach the
  // server value.
  EXPECT_EQ(s.server, "http=10.0.0.5:3128;https=10.0.0.6:3129");
  // The blank entry between the semicolons is kept: the bypass list comes through as one string,
  // neither split nor tidied.
  EXPECT_EQ(s.bypass, "*.lan;<local>; ;10.*");
  EXPECT_EQ(s.autoConfigURL, "http://wpad.corp/proxy.pac");
  EXPECT_EQ(s.source, "registry");
  const auto values = parseRegQuery(kWindowsOutput);
  EXPECT_EQ(values.count("ZonesSecurityUpgrade"), 0u);  // REG_BINARY is not taken
  EXPECT_EQ(values.count("User"), 0u);                  // nor a name with a blank
  // Numbers stay the text that was printed, with the 0x prefix, and are not converted.
  EXPECT_EQ(values.at("SecureProtocols"), "0xa80");

  std::string off = kWindowsOutput;
  // 31 is the length of the text replaced: 11 for the name, 4 blanks, 9 for the type, 4 blanks and
  // 3 for 0x1. If the captured text changes its spacing, find returns npos and replace throws.
  off.replace(off.find("ProxyEnable    REG_DWORD    0x1"), 31, "ProxyEnable    REG_DWORD    0x0");
  EXPECT_FALSE(settingFromRegQuery(off).enabled);
}

// Sets a value of the current user's Internet Settings key.
void setValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  // A failed ASSERT in this helper returns from the helper alone; the calling test is marked as
  // failed but runs on.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER,
                            L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                            name, type, data, size),
            ERROR_SUCCESS);
}

void setText(const wchar_t* name, const std::wstring& text) {
  setValue(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Writes the values through the registry API and reads them back with readSystemProxySetting().
// The old values are not put back afterwards, so the skip must stay ahead of the first setValue
// call.
TEST(SystemProxy, ReadsWhatTheRegistryToolPrints) {
  if (!test::underWine()) GTEST_SKIP() << "changes the user's proxy setting: runs under Wine only";
  DWORD on = 1;
  setValue(L"ProxyEnable", REG_DWORD, &on, sizeof on);
  setText(L"ProxyServer", L"socks=127.0.0.1:1080");
  setText(L"ProxyOverride", L"*.lan;<local>");
  setText(L"AutoConfigURL", L"http://127.0.0.1/proxy.pac");
  SystemProxySetting s = readSystemProxySetting();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.server, "socks=127.0.0.1:1080");
  EXPECT_EQ(s.bypass, "*.lan;<local>");
  EXPECT_EQ(s.autoConfigURL, "http://127.0.0.1/proxy.pac");
  EXPECT_EQ(s.source, "registry");

  // ProxyEnable alone changes here; the other values remain from the first half. The second read
  // must therefore give a setting that is off but still names its server, which means that a
  // filled server does not tell whether the proxy is in use.
  DWORD off = 0;
  setValue(L"ProxyEnable", REG_DWORD, &off, sizeof off);
  s = readSystemProxySetting();
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.server, "socks=127.0.0.1:1080");
}

}  // namespace
}  // namespace quenvar
