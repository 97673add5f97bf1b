/*
 * Walks UTF-8 text one character at a time, with sequence_length as the sole judge of what is
 * valid. Decoding and counting both step over an invalid byte singly, so they agree on where
 * characters start and always advance. trim_space returns a narrower view of the caller's bytes,
 * which must outlive it.
 */
#include "common/utf8.h"

namespace kestrova::utf8 {

namespace {

bool is_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Decoded decode_at(std::string_view text, std::size_t i) {
  const unsigned char* p = bytes(text) + i;
  const std::size_t n = sequence_length(p, bytes(text) + text.size());
  if (n == 0) return {U'\uFFFD', 1, false};
  if (n == 1) return {p[0], 1, true};
  // The mask keeps the lead byte's payload: for E2 82 AC, n is 3, the mask 0x0F, and the result
  // U+20AC. A single byte has to return earlier, since this mask would strip a bit from it.
  char32_t c = p[0] & (0xFFU >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (p[k] & 0x3FU);
  return {c, n, true};
}

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  const unsigned char* p = bytes(text);
  const unsigned char* end = p + text.size();
  while (p < end) {
    const std::size_t n = sequence_length(p, end);
    p += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_at(text, 0);
    if (!d.valid || !is_space(d.value)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Decoded d = decode_at(text, start);
    // The character must end exactly where the text does: in a space followed by a stray 0x80, the
    // scan lands on the space, its length leaves one byte over, and nothing is trimmed.
    if (!d.valid || start + d.length != text.size() || !is_space(d.value)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

}  // namespace kestrova::utf8
