#pragma once
// BypassList is a compiled list of bypass rules: the hosts that are reached directly instead of
// through the proxy. Built once per transport, then only read (safe to share between threads).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

class BypassList {
 public:
  struct Rule;

  BypassList();
  ~BypassList();
  BypassList(BypassList&&) noexcept;
  BypassList& operator=(BypassList&&) noexcept;

  // True when `host` (no port; IPv6 brackets allowed) is to be reached directly. Loopback
  // addresses and "localhost" always are.
  bool match(std::string_view host) const;

 private:
  friend BypassList parseBypass(std::string_view text);
  std::vector<std::unique_ptr<Rule>> rules_;
};

// Compiles a bypass text: entries separated by commas, semicolons or white space. Never fails;
// unusable entries are dropped.
BypassList parseBypass(std::string_view text);

}  // namespace quenvar
