#pragma once
// Pasted text to download URLs: finding http(s) URLs in free text and expanding the batch
// patterns they carry ("img[001-050].jpg", "disc[a-c].iso").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

// The most strings one URL found in text expands to.
inline constexpr size_t kMaxExpansion = 5000;
// Bounds on everything one text yields, so that no pasted text can exhaust memory.
inline constexpr size_t kMaxURLs = 100000;
inline constexpr size_t kMaxURLBytes = 32 << 20;

// The strings a text stands for once its "[low-high]" ranges are replaced by each value in
// turn: decimal ranges (zero-padded to the width of `low` when `low` begins with "0") of at
// most 100,000 steps, or single-character ranges by byte code. Several ranges vary in nested
// order, the leftmost slowest; each replacement is searched again from the start of the new
// string. A leftmost range that is malformed or reversed leaves the whole text as it is.
// Returns the first `limit` (at least 1) strings, fewer once they add up to `maxBytes`. Work
// and memory grow with the text's length and the size of the result only.
std::vector<std::string> expandPattern(std::string_view text, size_t limit,
                                       size_t maxBytes = SIZE_MAX);

// The lower-case "http://" and "https://" URLs found in `text`, in order: each ends before
// white space, a quote, "<", ">" or "`", loses any trailing ".,;)]}", is expanded with
// expandPattern (at most kMaxExpansion strings), and is kept when it is a well-formed URL not
// seen before; no more than kMaxURLs of them or kMaxURLBytes in all. Empty when there is none.
std::vector<std::string> extractURLs(std::string_view text);

}  // namespace quenvar
