// Text scanning shared by the JSON writer and reader (internal to those two units): UTF-8
// sequence checks through the program's one decoder (each invalid byte becomes one U+FFFD),
// and eight-bytes-at-a-time searches for the bytes that end a run of plain text.
// Pure; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace kestrova::json::detail {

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
