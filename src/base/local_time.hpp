#pragma once
// LocalTime is a wall-clock reading in the user's time zone, as schedules see it.

#include <chrono>
#include <string>

namespace quenvar {

struct LocalTime {
  int year = 1970, month = 1, day = 1;  // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0;
  int weekday = 4;  // 0 = Sunday .. 6 = Saturday

  // "YYYY-MM-DD HH:MM"
  std::string minuteStamp() const;
};

// The local time of `t` in the process's time zone.
LocalTime localTime(std::chrono::system_clock::time_point t);

}  // namespace quenvar
