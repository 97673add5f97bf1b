// Durations are signed 64-bit counts of nanoseconds. This unit reads duration texts such as
// "1m30s" or "-1.5h" and prints the compact form (0s, 812.5µs, 250ms, 1.5s, 2h0m5s).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrova {

using Duration = std::chrono::nanoseconds;

// An optional sign, then one or more terms of a decimal number (1, 1.5, .5) directly followed
// by one of the units ns, us, µs, μs, ms, s, m, h. "0" alone means zero. Values beyond the
// signed 64-bit nanosecond range fail.
Result<Duration> parse_duration(std::string_view text);

std::string format_duration(Duration duration);

// Whole seconds plus the remaining nanoseconds over 1e9: the conversion used wherever a
// duration is shown as a fraction of seconds.
inline double duration_seconds(Duration duration) {
  const auto ns = duration.count();
  const auto whole = ns / 1'000'000'000;
  const auto rest = ns % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

}  // namespace kestrova
