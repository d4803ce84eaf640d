#pragma once
// The add dialog's text read line by line: the URLs it holds, and each line that holds none
// with the reason, so that the dialog can say what it could not add.

#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

struct RejectedLine {
  std::string line;    // the line as typed, trimmed and cut to kMaxRejectedLineBytes
  std::string reason;  // "scheme": a scheme other than http or https; "notLink": anything else
};

struct LinkLines {
  std::vector<std::string> urls;
  std::vector<RejectedLine> rejected;
};

inline constexpr size_t kMaxRejectedLines = 1000;
inline constexpr size_t kMaxRejectedLineBytes = 300;

// Each line's URLs as extractURLs finds them, in order and once each, within its bounds. A line
// with none that begins with a host (a name with a dot, "localhost", an IPv4 address or a
// bracketed IPv6 address), an optional port and then a path is taken as http://; any other
// non-blank line is rejected (the first kMaxRejectedLines of them are kept).
LinkLines readLinkLines(std::string_view text);

}  // namespace quenvar
