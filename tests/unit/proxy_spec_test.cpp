/*
 * Checks how proxy settings, written as text or held in a Config, become a ProxySpec and how that
 * spec turns back into text. hostPortSpec reads a bare address, proxyURLSpec also takes user
 * information, and manualProxy starts from the settings; all three give an empty optional when no
 * usable proxy results. describeProxy and specKey accept that empty optional and answer an empty
 * string, so callers need no check of their own. The tests share no state and open no connection.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "config/proxy_spec.hpp"

namespace quenvar {
namespace {

// Outer blanks and case are ignored, then the whole name has to match: "socks 5" and "httpss" are
// unknown and become http, as does an empty name. The variants socks5h and socks4a fold into
// socks5 and socks4.
TEST(ProxySpec, NormalisesTypeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {" SOCKS5H ", "socks5"}, {"Socks4A", "socks4"},  {"ftp", "http"},     {"", "http"},
      {"http", "http"},        {"\tHTTPS\n", "https"}, {"socks", "socks5"}, {"socks5", "socks5"},
      {"socks4", "socks4"},    {"socks 5", "http"},    {"httpss", "http"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normProxyType(in), want) << '"' << in << '"';
  }
}

TEST(ProxySpec, ParsesAddresses) {
  struct Case {
    const char* defaultType;
    const char* text;
    const char* type;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"http", "socks://10.1.1.1:1080/", "socks5", "10.1.1.1", 1080},
      {"http", "HTTPS://proxy:443", "https", "proxy", 443},
      {"http", "ftp://h:21", "http", "h", 21},
      {"socks4", "ftp://h:21", "socks4", "h", 21},
      {"socks4", "h:21", "socks4", "h", 21},
      {"http", "[::1]:8080", "http", "::1", 8080},
      {"http", "  Socks5H://[fe80::1]:1080//  ", "socks5", "fe80::1", 1080},
      {"http", "socks4a://proxy.example.org:1", "socks4", "proxy.example.org", 1},
      {"http", "SOCKS4://h:65535", "socks4", "h", 65535},
      {"http", "http://h:0080", "http", "h", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto spec = hostPortSpec(c.defaultType, c.text);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->Type, c.type);
    EXPECT_EQ(spec->Host, c.host);
    EXPECT_EQ(spec->Port, c.port);
    EXPECT_EQ(spec->User, "");
    EXPECT_EQ(spec->Pass, "");
    EXPECT_EQ(spec->Bypass, "");
  }
}

TEST(ProxySpec, RejectsUnusableAddresses) {
  // A port must be plain digits from 1 to 65535, and a host must be present. An IPv6 address needs
  // its brackets, since in ::1:8080 the port cannot be told from the address. User information and
  // paths are refused here, though proxyURLSpec takes both.
  const char* cases[] = {
      "h:0",
      "h:65536",
      "h:99999999999",
      "h:-1",
      "h:http",
      "h:80a",
      "h: 80",
      ":8080",
      "[]:8080",
      "h",
      "h:",
      "",
      "   ",
      "socks5://",
      "10.0.0.1",
      "::1:8080",
      "[::1]",
      "[::1]8080",
      "[::1]:80]",
      "a[b:80",
      "http://u:p@h:80",
      "http://h:80/path",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(hostPortSpec("http", text)) << '"' << text << '"';
  }
}

// Proxy URLs as the proxy variables write them: user information percent-decoded, a path,
// query or fragment ignored, the rest as hostPortSpec reads it.
TEST(ProxySpec, ProxyURLsCarryUserAndPassword) {
  struct Case {
    const char* text;
    // Empty fields still leave their separators, so a row without user and password ends in two
    // blanks.
    const char* want;  // "type host port user pass", or "none"
  };
  // The last @ ends the user information and the first colon in it ends the user: p@ss:w@rd@h:1
  // gives p@ss and w@rd. A broken escape or %00 rejects the whole URL. The path goes first, so
  // h/x:80 is left without a port.
  const Case cases[] = {
      {"http://alice:pw@127.0.0.1:3128", "http 127.0.0.1 3128 alice pw"},
      {"http://alice:pw@127.0.0.1:3128/", "http 127.0.0.1 3128 alice pw"},
      {"http://h:80/path?q=1#f", "http h 80  "},
      {"socks5h://bob%41:pa%20ss%3B%40@[::1]:1080/x", "socks5 ::1 1080 bobA pa ss;@"},
      {"http://p@ss:w@rd@h:1", "http h 1 p@ss w@rd"},
      {"http://only-user@h:1", "http h 1 only-user "},
      {"u:p@h:1", "http h 1 u p"},
      {"socks4://10.0.0.1:1080", "socks4 10.0.0.1 1080  "},
      {"http://u:p@:80", "none"},
      {"http://u%zz:p@h:80", "none"},
      {"http://u:p%2@h:80", "none"},
      {"http://u:%00@h:80", "none"},
      {"http://h/x:80", "none"},
      {"http://u:p@h", "none"},
  };
  for (const auto& c : cases) {
    auto spec = proxyURLSpec("http", c.text);
    const std::string got = spec
                                ? spec->Type + " " + spec->Host + " " + std::to_string(spec->Port) +
                                      " " + spec->User + " " + spec->Pass
                                : "none";
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ProxySpec, AddrIsDialableAndRoundTrips) {
  for (const char* text : {"[::1]:8080", "10.0.0.1:3128", "proxy.lan:80", "[2001:db8::7]:1"}) {
    auto spec = hostPortSpec("http", text);
    ASSERT_TRUE(spec) << text;
    // Host is stored without brackets, so addr has to put them back around an IPv6 address.
    EXPECT_EQ(spec->addr(), text);
  }
}

Config manualConfig() {
  Config cfg;
  cfg.ProxyMode = "manual";
  cfg.ProxyType = " SOCKS5 ";
  cfg.ProxyHost = "  10.0.0.9 ";
  cfg.ProxyPort = 1080;
  cfg.ProxyUser = "u";
  cfg.ProxyPass = "p";
  cfg.ProxyBypass = "*.lan";
  return cfg;
}

TEST(ProxySpec, ManualProxyFromSettings) {
  auto spec = manualProxy(manualConfig());
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Type, "socks5");
  EXPECT_EQ(spec->Host, "10.0.0.9");
  EXPECT_EQ(spec->Port, 1080);
  EXPECT_EQ(spec->User, "u");
  EXPECT_EQ(spec->Pass, "p");
  EXPECT_EQ(spec->Bypass, "*.lan");

  Config edge = manualConfig();
  edge.ProxyPort = 65535;
  EXPECT_TRUE(manualProxy(edge));

  struct Case {
    const char* name;
    void (*change)(Config&);
  };
  // The port beyond int is 4294967376, whose low 32 bits are 80. Narrowing it before the range
  // check would turn it into a valid port.
  const Case none[] = {
      {"port 0", [](Config& c) { c.ProxyPort = 0; }},
      {"port 65536", [](Config& c) { c.ProxyPort = 65536; }},
      {"negative port", [](Config& c) { c.ProxyPort = -1; }},
      {"port beyond int", [](Config& c) { c.ProxyPort = int64_t{1} << 32 | 80; }},
      {"empty host", [](Config& c) { c.ProxyHost = ""; }},
      {"blank host", [](Config& c) { c.ProxyHost = " \t"; }},
      {"system mode", [](Config& c) { c.ProxyMode = "system"; }},
      {"none mode", [](Config& c) { c.ProxyMode = "none"; }},
      {"empty mode", [](Config& c) { c.ProxyMode = ""; }},
  };
  for (const auto& c : none) {
    // Each row starts from a fresh valid config, so its one change alone must cause the refusal.
    Config cfg = manualConfig();
    c.change(cfg);
    auto got = manualProxy(cfg);
    EXPECT_FALSE(got) << c.name;
    // No proxy means direct connections, no description and an empty key.
    EXPECT_EQ(describeProxy(got, "manual"), "") << c.name;
    EXPECT_EQ(specKey(got), "") << c.name;
  }
}

TEST(ProxySpec, DescribesTheChoice) {
  ProxySpec http{"http", "10.0.0.5", 3128, "", "", ""};
  ProxySpec socks{"socks5", "::1", 1080, "", "", ""};
  EXPECT_EQ(describeProxy(http, "system"), "HTTP 10.0.0.5:3128 (system)");
  EXPECT_EQ(describeProxy(socks, "manual"), "SOCKS5 [::1]:1080");
  EXPECT_EQ(describeProxy(socks, ""), "SOCKS5 [::1]:1080");
  EXPECT_EQ(describeProxy(std::nullopt, "system"), "");
}

TEST(ProxySpec, KeyHoldsEveryField) {
  const ProxySpec base{"socks4", "::1", 1080, "user", "pass", "localhost, <local>"};
  EXPECT_EQ(specKey(base), "socks4|::1|1080|user|pass|localhost, <local>");
  EXPECT_EQ(specKey(std::nullopt), "");

  // A change in any one field is a different choice.
  ProxySpec changed[6] = {base, base, base, base, base, base};
  changed[0].Type = "socks5";
  changed[1].Host = "::2";
  changed[2].Port = 1081;
  changed[3].User = "other";
  changed[4].Pass = "other";
  changed[5].Bypass = "localhost";
  // Each copy differs from base in one field, so a field left out of the key makes its row fail.
  for (const auto& c : changed) EXPECT_NE(specKey(c), specKey(base)) << specKey(c);
}

}  // namespace
}  // namespace quenvar
