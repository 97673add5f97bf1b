// The one UTF-8 decoder of the program. A byte that does not start a complete, shortest-form
// sequence of a Unicode scalar value (a stray continuation byte, an overlong form, an encoded
// surrogate, a value above U+10FFFF, a sequence cut short) is invalid on its own: it counts as
// one character, as one U+FFFD would. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrova::utf8 {

// The length (1 to 4) of the valid sequence at `p`, or 0 when the byte at `p` is invalid.
// `p` < `end`.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned lead = p[0];
  if (lead < 0x80) return 1;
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

struct Decoded {
  char32_t value;      // U+FFFD for an invalid byte
  std::size_t length;  // bytes taken: 1 for an invalid byte
  bool valid;
};

// Decodes the character that starts at `text[i]` (i < text.size()).
Decoded decode_at(std::string_view text, std::size_t i);

// Characters of `text`, each invalid byte counted as one.
std::size_t count_characters(std::string_view text);

// Removes leading and trailing Unicode white space (White_Space property); invalid bytes are
// never white space.
std::string_view trim_space(std::string_view text);

}  // namespace kestrova::utf8
