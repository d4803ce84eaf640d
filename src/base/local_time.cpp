/*
 * Converts a time point to local calendar fields and formats them to the minute.
 */
#include "base/local_time.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace quenvar {

std::string LocalTime::minuteStamp() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", year, month, day, hour, minute);
  return buf;
}

LocalTime localTime(std::chrono::system_clock::time_point t) {
  static std::mutex mu;  // std::localtime shares one buffer
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // Held until the fields are copied out, since another call would overwrite the shared buffer.
  std::lock_guard lock(mu);
  const std::tm* tm = std::localtime(&secs);
  LocalTime out;
  if (!tm) return out;
  // tm_year counts from 1900 and tm_mon from 0.
  out.year = tm->tm_year + 1900;
  out.month = tm->tm_mon + 1;
  out.day = tm->tm_mday;
  out.hour = tm->tm_hour;
  out.minute = tm->tm_min;
  out.second = tm->tm_sec;
  out.weekday = tm->tm_wday;
  return out;
}

}  // namespace quenvar
