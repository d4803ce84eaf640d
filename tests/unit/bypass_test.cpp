#include <gtest/gtest.h>

#include "network/bypass.hpp"

namespace quenvar {
namespace {

struct Case {
  const char* list;
  const char* host;
  bool bypassed;
};

void expectCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "list \"" << c.list << "\", host \"" << c.host << "\"");
    EXPECT_EQ(parseBypass(c.list).match(c.host), c.bypassed);
  }
}

TEST(BypassList, DefaultListCoversLocalAndPrivateHosts) {
  BypassList list =
      parseBypass("localhost, 127.0.0.1, ::1, <local>, 192.168.0.0/16, 10.0.0.0/8, 172.16.0.0/12");
  for (const char* host :
       {"localhost", "127.0.0.1", "::1", "intranet", "192.168.1.10", "10.2.3.4", "172.20.0.1"}) {
    EXPECT_TRUE(list.match(host)) << host;
  }
  for (const char* host : {"172.32.0.1", "172.15.255.255", "example.com", "intranet.example"}) {
    EXPECT_FALSE(list.match(host)) << host;
  }
}

TEST(BypassList, AnyRunOfSeparatorsSplitsEntries) {
  for (const char* text : {"a.lan,b.lan", "a.lan; b.lan", "a.lan\nb.lan", "a.lan,,, b.lan",
                           " \t a.lan ;,\r\n b.lan ; ", "a.lan b.lan"}) {
    BypassList list = parseBypass(text);
    SCOPED_TRACE(testing::Message() << "list \"" << text << "\"");
    EXPECT_TRUE(list.match("a.lan"));
    EXPECT_TRUE(list.match("x.b.lan"));
    EXPECT_FALSE(list.match("c.lan"));
  }
}

TEST(BypassList, LoopbackAndLocalhostAreAlwaysBypassed) {
  BypassList empty = parseBypass("");
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "[::1]",
                           "0:0::1", "::ffff:127.0.0.1", "[::FFFF:127.0.0.2]"}) {
    EXPECT_TRUE(empty.match(host)) << host;
    EXPECT_TRUE(BypassList().match(host)) << host;
  }
  // Names that only look local, and near-loopback addresses, go through the proxy.
  for (const char* host :
       {"localhost.example", "127.0.0.1.nip.io", "128.0.0.1", "::2", "", "[]", "intranet"}) {
    EXPECT_FALSE(empty.match(host)) << host;
  }
  EXPECT_FALSE(empty.match(std::string_view("127.0.0.1\0.example", 18)));
}

TEST(BypassList, NameSuffixAndLocalEntries) {
  expectCases({
      {"corp.lan", "corp.lan", true},
      {"corp.lan", "files.corp.lan", true},
      {"corp.lan", "a.b.corp.lan", true},
      {"corp.lan", "xcorp.lan", false},
      {"corp.lan", "corp.lan.example", false},
      {"corp.lan", "lan", false},
      {".corp.lan", "files.corp.lan", true},
      {".corp.lan", "corp.lan", true},
      {".corp.lan", "xcorp.lan", false},
      {"Corp.LAN", "CORP.lan", true},
      {"corp.lan", "[Files.Corp.Lan]", true},
      // Hosts never carry a port, so an entry with one cannot match.
      {"corp.lan:8080", "corp.lan", false},
      {"10.1.2.3", "10.1.2.3", true},
      // Name rules never match an address by its tail.
      {"0.0.1", "10.0.0.1", false},
      {".0.0.1", "10.0.0.1", false},
      {"<local>", "intranet", true},
      {"<LOCAL>", "printer", true},
      {"<local>", "intranet.corp", false},
      {"<local>", "fe80::1", false},
      {"<local>", "[2001:db8::1]", false},
  });
}

TEST(BypassList, WildcardEntriesMatchTheWholeHostLiterally) {
  expectCases({
      {"*.corp.lan", "a.b.corp.lan", true},
      {"*.corp.lan", "corp.lan", true},
      {"*.corp.lan", "xcorp.lan", false},
      {"*.corp.lan", "a.corp.lan.example", false},
      {"*.Corp.LAN", "A.CORP.lan", true},
      {"*corp*", "mycorp.org", true},
      {"*corp*", "corp", true},
      {"*corp*", "example.org", false},
      {"*", "example.com", true},
      {"*", "8.8.8.8", true},
      {"10.*", "10.1.2.3", true},
      {"10.*", "10.example.com", true},
      {"10.*", "110.1.2.3", false},
      {"files*.lan", "files.lan", true},
      {"files*.lan", "files2.lan", true},
      {"files*.lan", "files.lan.x", false},
      // Characters other than "*" are literal, regex metacharacters included.
      {"a+b.*", "a+b.com", true},
      {"a+b.*", "aab.com", false},
      {"a+b.*", "ab.com", false},
      {"a.b*", "axb", false},
      {"a?b*", "ab", false},
      {"a?b*", "a?b", true},
      {"(a|b)*", "a", false},
      {"(a|b)*", "(a|b)x", true},
      {"[ab]*", "a", false},
      {"x\\d*", "x1", false},
  });
}

TEST(BypassList, AddressBlocksMatchOnlyAddresses) {
  expectCases({
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "10.example.com", false},
      {"10.0.0.0/8", "10.1.2", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.100", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
      // Host bits in the entry are ignored.
      {"10.9.9.9/8", "10.200.0.1", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "example.com", false},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:DB8::/32", "[2001:0DB8::1]", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      // IPv4-mapped IPv6 addresses count as their IPv4 address, in hosts and in blocks.
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "[::ffff:a01:203]", true},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.1.2.3", false},
  });
}

TEST(BypassList, MalformedBlocksAreDroppedAndTheRestStillWorks) {
  // Each block with a host it would cover if it were read leniently.
  struct Malformed {
    const char* block;
    const char* host;
  };
  for (const Malformed& m : std::initializer_list<Malformed>{
           {"10.0.0.0/33", "10.0.0.0"},
           {"::/129", "::"},
           {"2001:db8::/200", "2001:db8::"},
           {"10.0.0.0/", "10.1.2.3"},
           {"/8", "10.1.2.3"},
           {"10.0.0/8", "10.0.0.1"},
           {"10.0.0.0/x", "10.1.2.3"},
           {"10.0.0.0/-1", "10.1.2.3"},
           {"10.0.0.0/+8", "10.1.2.3"},
           {"10.0.0.0/8/8", "10.1.2.3"},
           {"10.0.0.0/99999999999999999999", "10.1.2.3"},
           {"10.*/8", "10.1.2.3"},
           {"x.lan/8", "x.lan"},
       }) {
    BypassList list = parseBypass(std::string(m.block) + ", corp.lan");
    SCOPED_TRACE(testing::Message() << "block \"" << m.block << "\"");
    EXPECT_FALSE(list.match(m.host));
    EXPECT_FALSE(list.match(m.block));
    EXPECT_TRUE(list.match("corp.lan"));
  }
}

}  // namespace
}  // namespace quenvar
