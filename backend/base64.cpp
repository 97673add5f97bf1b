#include "backend/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KESTROVA_BASE64_AVX2 1
#endif

#include "common/text_format.h"

namespace kestrova::backend {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks a byte outside the alphabet; any table sum that carries bit 24 holds one.
constexpr std::uint32_t kBad = 0x01FF'FFFF;

// Per input position of a four-character group, the group's three output bytes (first byte
// lowest) contributed by that character, so that a whole group decodes with four loads and
// three ORs.
struct Tables {
  std::array<std::int8_t, 256> value{};
  std::array<std::uint32_t, 256> at0{};
  std::array<std::uint32_t, 256> at1{};
  std::array<std::uint32_t, 256> at2{};
  std::array<std::uint32_t, 256> at3{};
};

constexpr Tables makeTables() {
  Tables t;
  for (int c = 0; c < 256; ++c) {
    t.value[c] = -1;
    t.at0[c] = t.at1[c] = t.at2[c] = t.at3[c] = kBad;
  }
  for (std::uint32_t v = 0; v < 64; ++v) {
    const auto c = static_cast<unsigned char>(kAlphabet[v]);
    t.value[c] = static_cast<std::int8_t>(v);
    t.at0[c] = v << 2;
    t.at1[c] = (v >> 4) | ((v & 0x0F) << 12);
    t.at2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
    t.at3[c] = v << 16;
  }
  return t;
}

constexpr Tables kTables = makeTables();

Error illegalAt(std::size_t offset) {
  return Error{format("illegal base64 data at input byte %d", offset)};
}

// Whole groups of four alphabet characters from the start of `in`; stops before the first
// group holding anything else (padding, CR/LF, an illegal byte). Returns the characters used.
// Writes one byte beyond the decoded output.
std::size_t decodePlainGroups(const unsigned char* in, std::size_t size, unsigned char*& out) {
  std::size_t i = 0;
  unsigned char* o = out;
  while (i + 4 <= size) {
    const std::uint32_t x = kTables.at0[in[i]] | kTables.at1[in[i + 1]] | kTables.at2[in[i + 2]] |
                            kTables.at3[in[i + 3]];
    if (x >= 0x0100'0000) break;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(o, &x, 4);
    } else {
      o[0] = static_cast<unsigned char>(x);
      o[1] = static_cast<unsigned char>(x >> 8);
      o[2] = static_cast<unsigned char>(x >> 16);
    }
    o += 3;
    i += 4;
  }
  out = o;
  return i;
}

#ifdef KESTROVA_BASE64_AVX2
// 32 characters to 24 bytes per step: classify every byte by its two nibbles, map the valid
// ones to their 6-bit values with one shuffle, then pack four values into three bytes with
// two multiply-adds and two shuffles. Stops before the first block with any byte outside the
// alphabet. Writes up to 8 bytes beyond the decoded output.
__attribute__((target("avx2"))) std::size_t decodeBlocksAvx2(const unsigned char* in,
                                                             std::size_t size,
                                                             unsigned char*& out) {
  const __m256i lutLow =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHigh =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i mergePairs = _mm256_set1_epi32(0x0140'0140);
  const __m256i mergeQuads = _mm256_set1_epi32(0x0001'1000);
  const __m256i packLanes =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                       9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i joinLanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  std::size_t i = 0;
  unsigned char* o = out;
  while (i + 32 <= size) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), mask2F);
    const __m256i lowNibbles = _mm256_and_si256(text, mask2F);
    const __m256i high = _mm256_shuffle_epi8(lutHigh, highNibbles);
    const __m256i low = _mm256_shuffle_epi8(lutLow, lowNibbles);
    if (!_mm256_testz_si256(low, high)) break;
    const __m256i isSlash = _mm256_cmpeq_epi8(text, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(isSlash, highNibbles));
    const __m256i values = _mm256_add_epi8(text, roll);
    const __m256i pairs = _mm256_maddubs_epi16(values, mergePairs);
    const __m256i quads = _mm256_madd_epi16(pairs, mergeQuads);
    const __m256i packed =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, packLanes), joinLanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), packed);
    o += 24;
    i += 32;
  }
  out = o;
  return i;
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

// Everything from `i` on, one character at a time: skips CR and LF, checks the padding and
// what follows it, and reports the offset of the first offending byte.
Status decodeRest(std::string_view text, std::size_t i, unsigned char*& out) {
  const std::size_t size = text.size();
  std::uint32_t group[4] = {};
  int have = 0;
  auto skipLineBreaks = [&](std::size_t from) {
    while (from < size && (text[from] == '\r' || text[from] == '\n')) ++from;
    return from;
  };
  for (i = skipLineBreaks(i); i < size; i = skipLineBreaks(i + 1)) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (have < 2) return illegalAt(i);
      if (have == 2) {
        i = skipLineBreaks(i + 1);
        if (i == size || text[i] != '=') return illegalAt(i);
      }
      *out++ = static_cast<unsigned char>(group[0] << 2 | group[1] >> 4);
      if (have == 3) *out++ = static_cast<unsigned char>((group[1] & 0x0F) << 4 | group[2] >> 2);
      const std::size_t after = skipLineBreaks(i + 1);
      if (after != size) return illegalAt(after);
      return {};
    }
    const int v = kTables.value[c];
    if (v < 0) return illegalAt(i);
    group[have++] = static_cast<std::uint32_t>(v);
    if (have == 4) {
      *out++ = static_cast<unsigned char>(group[0] << 2 | group[1] >> 4);
      *out++ = static_cast<unsigned char>((group[1] & 0x0F) << 4 | group[2] >> 2);
      *out++ = static_cast<unsigned char>((group[2] & 0x03) << 6 | group[3]);
      have = 0;
    }
  }
  if (have != 0) return illegalAt(size);
  return {};
}

}  // namespace

Result<std::size_t> base64DecodeInto(std::string_view text, char* out) {
  auto* const start = reinterpret_cast<unsigned char*>(out);
  unsigned char* o = start;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
#ifdef KESTROVA_BASE64_AVX2
  if (haveAvx2()) i = decodeBlocksAvx2(in, text.size(), o);
#endif
  i += decodePlainGroups(in + i, text.size() - i, o);
  if (Status rest = decodeRest(text, i, o); !rest) return rest.error();
  return static_cast<std::size_t>(o - start);
}

Status base64DecodeAppend(std::string_view text, std::string& out) {
  const std::size_t old = out.size();
  out.resize(old + base64DecodeRoom(text.size()));
  Result<std::size_t> decoded = base64DecodeInto(text, out.data() + old);
  if (!decoded.ok()) {
    out.resize(old);
    return decoded.error();
  }
  out.resize(old + decoded.value());
  return {};
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  if (Status s = base64DecodeAppend(text, out); !s) return s.error();
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    if (left == 2) n |= std::uint32_t{in[i + 1]} << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kestrova::backend
