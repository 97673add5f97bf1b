// Fuzz target for duration texts. The input is parsed; a text that parses is printed and the
// print must parse back to the same value. An exact reading written here (128-bit integers,
// no floating point) must agree on what is valid, and on the value to within one nanosecond
// per term (the parser scales fractions in floating point); near the ends of the range only
// the exact reading's clear verdicts are held against the parser. The input's first eight
// bytes, taken as a count of nanoseconds, must also print and parse back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "duration_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

__extension__ typedef __int128 i128;

struct Exact {
  bool valid = false;  // the syntax is right
  i128 value = 0;      // signed, capped far beyond the 64-bit range
  int terms = 0;
};

// Caps keep every product below 2^127.
constexpr i128 kCap = static_cast<i128>(1) << 80;

Exact exact_reading(std::string_view s) {
  Exact out;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    out.valid = true;
    return out;
  }
  if (s.empty()) return out;
  i128 total = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    i128 whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      whole = whole * 10 + (s[i] - '0');
      if (whole > kCap) whole = kCap;
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);
    // Up to 24 fraction digits: more cannot move the result by a whole nanosecond.
    i128 fraction = 0;
    i128 scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      for (; j < s.size() && digit(s[j]); ++j) {
        if (j < 24) {
          fraction = fraction * 10 + (s[j] - '0');
          scale *= 10;
        }
      }
      has_fraction = j > 0;
      s.remove_prefix(j);
    }
    if (!has_whole && !has_fraction) return out;
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !digit(s[u])) ++u;
    const std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    i128 unit = 0;
    if (unit_name == "ns") unit = 1;
    if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") unit = 1000;
    if (unit_name == "ms") unit = 1'000'000;
    if (unit_name == "s") unit = 1'000'000'000;
    if (unit_name == "m") unit = 60'000'000'000;
    if (unit_name == "h") unit = 3'600'000'000'000;
    if (unit == 0) return out;
    total += whole * unit + fraction * unit / scale;
    if (total > kCap) total = kCap;
    ++out.terms;
  }
  out.valid = true;
  out.value = negative ? -total : total;
  return out;
}

void check_round_trip(kestrova::Duration value, std::string_view origin) {
  const std::string printed = kestrova::format_duration(value);
  const auto again = kestrova::parse_duration(printed);
  if (!again.ok()) fail("a printed duration does not parse", printed);
  if (again.value() != value) fail("a printed duration parses to another value", origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = kestrova::parse_duration(text);
  const Exact exact = exact_reading(text);

  const i128 max = INT64_MAX;
  const i128 min = INT64_MIN;
  if (!exact.valid) {
    if (parsed.ok()) fail("accepted a text that is no duration", text);
  } else if (exact.value - exact.terms > max || exact.value + exact.terms < min) {
    if (parsed.ok()) fail("accepted a duration beyond the 64-bit range", text);
  } else if (exact.value + exact.terms <= max && exact.value - exact.terms >= min) {
    if (!parsed.ok()) fail("refused a valid duration", text);
  }
  if (parsed.ok()) {
    const i128 difference = parsed.value().count() - exact.value;
    if (difference > exact.terms || -difference > exact.terms) fail("a wrong value", text);
    check_round_trip(parsed.value(), text);
  }

  if (size >= 8) {
    std::int64_t ns = 0;
    std::memcpy(&ns, data, sizeof ns);
    check_round_trip(kestrova::Duration(ns), text);
  }
  return 0;
}
