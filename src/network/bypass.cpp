#include "network/bypass.hpp"

#include <array>
#include <charconv>
#include <optional>

#include <re2/re2.h>
#include <boost/asio/ip/address.hpp>

#include "base/strings.hpp"

namespace quenvar {

namespace {

// An IP address in 16-byte IPv6 form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d), so
// that a mapped address and its IPv4 form are the same address for blocks and loopback.
using Ip = std::array<unsigned char, 16>;

constexpr unsigned kMappedPrefix = 96;  // bit length of ::ffff:0:0/96

// Parses IPv4 dotted or IPv6 text. `text` must be NUL-terminated; does not allocate.
std::optional<Ip> parseIp(const char* text) {
  boost::system::error_code ec;
  boost::asio::ip::address addr = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (addr.is_v6()) return addr.to_v6().to_bytes();
  auto v4 = addr.to_v4().to_bytes();
  Ip ip{};
  ip[10] = ip[11] = 0xff;
  for (size_t i = 0; i < v4.size(); ++i) ip[12 + i] = v4[i];
  return ip;
}

bool isMappedV4(const Ip& ip) {
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

bool samePrefix(const Ip& a, const Ip& b, unsigned bits) {
  size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  if (bits == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - bits));
  return (a[i] & mask) == (b[i] & mask);
}

bool isLoopback(const Ip& ip) {
  static constexpr Ip kLoopbackV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == kLoopbackV6) return true;
  return isMappedV4(ip) && ip[12] == 127;
}

struct Block {
  Ip network{};
  unsigned bits = 0;  // prefix length over the 16-byte form
};

// Parses "address/length"; the length counts IPv4 or IPv6 bits by the address's family.
std::optional<Block> parseBlock(std::string_view entry) {
  size_t slash = entry.find('/');
  std::string_view digits = entry.substr(slash + 1);
  unsigned bits = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  if (digits.empty() || err != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  std::string address(entry.substr(0, slash));
  auto ip = parseIp(address.c_str());
  if (!ip) return std::nullopt;
  bool v4 = address.find(':') == std::string::npos;
  if (bits > (v4 ? 32u : 128u)) return std::nullopt;
  return Block{*ip, v4 ? bits + kMappedPrefix : bits};
}

// Anchored pattern where each "*" is any run of characters and everything else is literal.
std::string wildcardPattern(std::string_view entry) {
  std::string pattern = "^";
  for (size_t start = 0;;) {
    size_t star = entry.find('*', start);
    pattern += RE2::QuoteMeta(entry.substr(start, star - start));
    if (star == std::string_view::npos) break;
    pattern += ".*";
    start = star + 1;
  }
  return pattern + "$";
}

bool endsWithLabel(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

struct BypassList::Rule {
  enum class Kind { local, block, wildcard, suffix, name };

  Kind kind = Kind::name;
  // Suffix and name rules: the entry. Wildcards "*.domain": the domain, which they also match.
  std::string text;
  bool matchesBareDomain = false;
  std::unique_ptr<RE2> pattern;
  Block block;

  bool matches(std::string_view host, const std::optional<Ip>& ip) const {
    switch (kind) {
      case Kind::local:
        return !ip && host.find('.') == std::string_view::npos;
      case Kind::block:
        return ip && samePrefix(*ip, block.network, block.bits);
      case Kind::wildcard:
        return RE2::FullMatch(host, *pattern) || (matchesBareDomain && host == text);
      // An address is never a subdomain: "0.0.1" must not cover 10.0.0.1.
      case Kind::suffix:
        return !ip && (host.ends_with(text) || host == std::string_view(text).substr(1));
      case Kind::name:
        return host == text || (!ip && endsWithLabel(host, text));
    }
    return false;
  }
};

BypassList::BypassList() = default;
BypassList::~BypassList() = default;
BypassList::BypassList(BypassList&&) noexcept = default;
BypassList& BypassList::operator=(BypassList&&) noexcept = default;

bool BypassList::match(std::string_view host) const {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string lowered = toLowerASCII(host);
  if (lowered == "localhost") return true;
  // An embedded NUL would end the text early for the address parser.
  std::optional<Ip> ip;
  if (lowered.find('\0') == std::string::npos) ip = parseIp(lowered.c_str());
  if (ip && isLoopback(*ip)) return true;
  for (const auto& rule : rules_) {
    if (rule->matches(lowered, ip)) return true;
  }
  return false;
}

BypassList parseBypass(std::string_view text) {
  static const RE2 separators("[,;\\s]+");
  std::string lowered = toLowerASCII(trimSpace(text));
  std::vector<std::string_view> entries;
  re2::StringPiece rest(lowered);
  re2::StringPiece sep;
  while (separators.Match(rest, 0, rest.size(), RE2::UNANCHORED, &sep, 1)) {
    entries.emplace_back(rest.data(), static_cast<size_t>(sep.data() - rest.data()));
    rest.remove_prefix(static_cast<size_t>(sep.data() + sep.size() - rest.data()));
  }
  entries.emplace_back(rest.data(), rest.size());

  BypassList list;
  for (std::string_view entry : entries) {
    entry = trimSpace(entry);
    if (entry.empty()) continue;
    auto rule = std::make_unique<BypassList::Rule>();
    using Kind = BypassList::Rule::Kind;
    if (entry == "<local>") {
      rule->kind = Kind::local;
    } else if (entry.find('/') != std::string_view::npos) {
      auto block = parseBlock(entry);
      if (!block) continue;
      rule->kind = Kind::block;
      rule->block = *block;
    } else if (entry.find('*') != std::string_view::npos) {
      RE2::Options options;
      options.set_log_errors(false);
      // Byte-wise matching: an entry or host that is not valid UTF-8 still compares literally.
      options.set_encoding(RE2::Options::EncodingLatin1);
      rule->pattern = std::make_unique<RE2>(wildcardPattern(entry), options);
      if (!rule->pattern->ok()) continue;
      rule->kind = Kind::wildcard;
      if (entry.starts_with("*.")) {
        rule->matchesBareDomain = true;
        rule->text = entry.substr(2);
      }
    } else {
      rule->kind = entry.front() == '.' ? Kind::suffix : Kind::name;
      rule->text = entry;
    }
    list.rules_.push_back(std::move(rule));
  }
  return list;
}

}  // namespace quenvar
