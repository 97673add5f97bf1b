/*
 * Parsing strips an optional sign, then loops over number-and-unit terms, summing them as an
 * unsigned magnitude with a check before each step that could overflow; the sign is applied last.
 * Formatting takes the magnitude the same way and fills a local buffer from its end towards its
 * start, so the smallest unit is written first and the sign last. Neither direction keeps state
 * between calls.
 */
#include "common/duration.h"

#include <cstdint>

namespace kestrova {

namespace {

// 2^63 is one more than the largest positive count, but it is the magnitude of the most negative
// one, so it has to pass until the sign is applied.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

Error invalid(std::string_view text) {
  return make_error("time: invalid duration \"" + std::string(text) + "\"");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> parse_duration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number accepted without a unit, also as "+0" or "-0"; "00" goes on to the loop and
  // fails for its missing unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid(text);

    // Whole part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Keeps the next step from wrapping: at most 922337203685477580 passes, and ten times that
      // plus 9 still fits in 64 unsigned bits, so the check after it sees the true value.
      if (whole > (kMaxMagnitude - 1) / 10) return invalid(text);
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return invalid(text);
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are dropped, as they cannot change the nanoseconds.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // Surplus digits are still consumed, but neither fraction nor scale grows, so their ratio
        // stays right.
        if (overflow) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      has_fraction = j > 0;
      s.remove_prefix(j);
    }
    if (!has_whole && !has_fraction) return invalid(text);

    // The unit runs up to the next digit or point, so "1h30m" splits into two terms, while "1h
    // 30m" fails on the unknown unit "h ".
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !is_digit(s[u])) ++u;
    if (u == 0) return make_error("time: missing unit in duration \"" + std::string(text) + "\"");
    const std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = candidate.nanoseconds;
    }
    if (unit == 0) {
      return make_error("time: unknown unit \"" + std::string(unit_name) + "\" in duration \"" +
                        std::string(text) + "\"");
    }

    if (whole > kMaxMagnitude / unit) return invalid(text);
    std::uint64_t value = whole * unit;
    // For "1.5h" the fraction is 5 and the scale 10, which adds 5 * 360'000'000'000 ns, half an
    // hour. Anything below a nanosecond is cut off.
    if (fraction > 0) {
      // Computed in floating point like the whole-part scaling of the fraction digits.
      const auto extra = static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                                    (static_cast<double>(unit) / scale));
      value += extra;
      if (value > kMaxMagnitude) return invalid(text);
    }
    // Both are at most 2^63, so the sum could wrap past 2^64: compare before adding.
    if (value > kMaxMagnitude - total) return invalid(text);
    total += value;
  }
  if (negative) {
    // -2^63 is representable; wrap-free negation through unsigned arithmetic.
    return Duration{static_cast<std::int64_t>(~total + 1)};
  }
  // Without a minus sign 2^63 does not fit: "-9223372036854775808ns" parses, the same text
  // unsigned fails.
  if (total > kMaxMagnitude - 1) return invalid(text);
  return Duration{static_cast<std::int64_t>(total)};
}

namespace {

// Writes the fraction v / 10^precision (".125") before `end`, without trailing zeros and
// without the point when the fraction is zero. Returns the new start and v / 10^precision.
char* put_fraction(char* end, std::uint64_t& v, int precision) {
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so zeros are skipped only until the first non-zero one; 050 gives
    // ".05".
    printed = printed || digit != 0;
    if (printed) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printed) *--end = '.';
  return end;
}

char* put_integer(char* end, std::uint64_t v) {
  if (v == 0) {
    *--end = '0';
    return end;
  }
  while (v > 0) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

}  // namespace

std::string format_duration(Duration duration) {
  char buffer[40];
  char* const end = buffer + sizeof buffer;
  char* p = end;
  const std::int64_t ns = duration.count();
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  const bool negative = ns < 0;
  if (negative) u = ~u + 1;

  // Below one second a single unit is used, the largest that leaves a non-zero whole part: 812500
  // ns gives "812.5µs".
  if (u < 1'000'000'000) {
    *--p = 's';
    int precision = 0;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      *--p = 'n';
    } else if (u < 1'000'000) {
      // The two bytes of the micro sign go in reverse order, as the buffer fills backwards.
      precision = 3;
      *--p = '\xB5';
      *--p = '\xC2';
    } else {
      precision = 6;
      *--p = 'm';
    }
    p = put_fraction(p, u, precision);
    p = put_integer(p, u);
  } else {
    *--p = 's';
    // Leaves whole seconds in u. For 7205 s, 5 is written, then 120 minutes give 0 and 2 hours:
    // "2h0m5s".
    p = put_fraction(p, u, 9);
    p = put_integer(p, u % 60);
    u /= 60;
    if (u > 0) {
      *--p = 'm';
      p = put_integer(p, u % 60);
      u /= 60;
      if (u > 0) {
        *--p = 'h';
        p = put_integer(p, u);
      }
    }
  }
  if (negative) *--p = '-';
  return std::string(p, end);
}

}  // namespace kestrova
