#include "common/rfc3339.h"

#include <ctime>

namespace kestrova {

namespace {

// Two digits of 0..99.
void twoDigits(std::string& out, long v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string format_rfc3339_local(std::chrono::system_clock::time_point moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(moment));
  std::tm local{};
  localtime_r(&seconds, &local);
  // Digit by digit: snprintf was most of the cost of a health report's start time. A
  // nanosecond time point spans the years 1677 to 2262, so every field has its fixed width;
  // zone offsets stay within a day.
  const long year = local.tm_year + 1900L;
  std::string out;
  out.reserve(25);
  twoDigits(out, year / 100);
  twoDigits(out, year % 100);
  out += '-';
  twoDigits(out, local.tm_mon + 1);
  out += '-';
  twoDigits(out, local.tm_mday);
  out += 'T';
  twoDigits(out, local.tm_hour);
  out += ':';
  twoDigits(out, local.tm_min);
  out += ':';
  twoDigits(out, local.tm_sec);
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  out += offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  twoDigits(out, offset / 3600);
  out += ':';
  twoDigits(out, (offset / 60) % 60);
  return out;
}

}  // namespace kestrova
