#include "common/rfc3339.h"

#include <cstdio>
#include <ctime>

namespace kestrova {

std::string format_rfc3339_local(std::chrono::system_clock::time_point moment) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(moment));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = text;
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
  out += text;
  return out;
}

}  // namespace kestrova
