// Text scanning shared by the JSON writer and reader (internal to those two units): UTF-8
// sequence checks, where a byte that does not start a complete, shortest-form sequence of a
// scalar value counts as one invalid byte on its own (so each such byte becomes one U+FFFD),
// and eight-bytes-at-a-time searches for the bytes that end a run of plain text.
// Pure; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrova::json::detail {

// The length (2 to 4) of the valid multi-byte sequence at `p`, whose first byte is >= 0x80,
// or 0 when that first byte is invalid (stray continuation byte, overlong form, encoded
// surrogate, value above U+10FFFF, or a sequence cut short by `end`).
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned lead = p[0];
  const auto avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned b) { return (b & 0xC0U) == 0x80U; };
  if (lead >= 0xC2 && lead <= 0xDF) {
    return (avail >= 2 && cont(p[1])) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (avail < 3) return 0;
    // E0 would allow overlongs below A0; ED would allow the surrogates from A0.
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(p[2])) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (avail < 4) return 0;
    // F0 would allow overlongs below 90; F4 would allow values above U+10FFFF from 90.
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3])) ? 4 : 0;
  }
  return 0;
}

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Word-wide byte tests. Each sets the high bit of the matching bytes of a word; borrows start
// only at a matching byte, so the lowest set bit is always exact (higher ones may not be).
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t bytes_equal(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighBits;
}

inline std::uint64_t bytes_below_0x20(std::uint64_t word) {
  return (word - kOnes * 0x20) & ~word & kHighBits;
}

inline std::uint64_t bytes_from_0x80(std::uint64_t word) {
  return word & kHighBits;
}

// Eight bytes from `p`, the first in the lowest bits.
inline std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The index of the first byte flagged in a non-zero mask made by the tests above.
inline int first_flagged(std::uint64_t mask) {
  return std::countr_zero(mask) >> 3;
}

}  // namespace kestrova::json::detail
