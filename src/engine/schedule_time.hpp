#pragma once
// Clock times of queue schedules, written "H:MM" or "HH:MM".

#include <optional>
#include <string_view>

namespace quenvar {

// Minutes since midnight of a time such as "8:05" or " 23:59 " (blanks around it and text after
// the minutes are ignored); none unless hour 0-23 and minute 0-59 were read.
std::optional<int> parseHM(std::string_view text);

}  // namespace quenvar
