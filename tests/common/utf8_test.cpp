// The one UTF-8 decoder: shortest forms of scalar values only, every other byte invalid on its
// own; the character count and the white-space trim both follow it.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::utf8 {
namespace {

TEST(Utf8, DecodesShortestFormsAndCountsEachInvalidByteAsOne) {
  struct Case {
    std::string text;
    std::size_t characters;
    char32_t first;  // U+FFFD when the first byte is invalid
  };
  const Case cases[] = {
      {"", 0, 0},
      {"a", 1, U'a'},
      {"\xC2\xA0", 1, 0xA0},                    // smallest two-byte value
      {"\xE4\xBD\xA0\xE5\xA5\xBD", 2, 0x4F60},  // 你好
      {"\xEF\xBF\xBF", 1, 0xFFFF},
      {"\xF0\x9F\x98\x80", 1, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 1, 0x10FFFF},  // the last scalar value
      {"\xC0\xA0", 2, 0xFFFD},            // overlong space
      {"\xC1\xBF", 2, 0xFFFD},            // overlong
      {"\xE0\x80\xA0", 3, 0xFFFD},        // overlong three-byte form
      {"\xF0\x80\x80\xA0", 4, 0xFFFD},    // overlong four-byte form
      {"\xED\xA0\x80", 3, 0xFFFD},        // encoded surrogate
      {"\xF4\x90\x80\x80", 4, 0xFFFD},    // above U+10FFFF
      {"\xE4\xBD", 2, 0xFFFD},            // cut short
      {"\x80x", 2, 0xFFFD},               // stray continuation byte
      {"\xFF\xFE", 2, 0xFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(count_characters(c.text), c.characters);
    if (c.text.empty()) continue;
    const Decoded d = decode_at(c.text, 0);
    EXPECT_EQ(d.value, c.first);
    EXPECT_EQ(d.valid, c.first != 0xFFFD);
    EXPECT_EQ(d.length, d.valid ? c.text.size() / c.characters : 1u);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceButNeverInvalidBytes) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {" \t\r\nkey\v\f ", "key"},
      {"\xE3\x80\x80key\xC2\xA0", "key"},              // ideographic and no-break space
      {"\xE2\x80\xA8key\xE2\x80\x8A", "key"},          // line separator, hair space
      {"\xC0\xA0key\xC0\xA0", "\xC0\xA0key\xC0\xA0"},  // overlong spaces are not spaces
      {"key\xE2\x80", "key\xE2\x80"},                  // a cut-off sequence stays
      {"\xE2\x80\x8B"
       "key",
       "\xE2\x80\x8B"
       "key"},  // zero width space is no white space
      {"   ", ""},
      {"a b", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_space(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace kestrova::utf8
