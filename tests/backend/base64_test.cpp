/*
 * Holds the base64 encoder and decoder to fixed tables and to a second, slower decoder. The tables
 * pin down which texts are accepted and, for refused ones, the exact offset in the error message.
 * Generated texts go through both base64Decode and referenceDecode, whose bytes must agree; in the
 * random test the reference is first checked against the bytes that were encoded, so its own
 * mistakes are not blamed on the decoder. The tests share no state and can run in any order.
 */
#include "backend/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace kestrova::backend {
namespace {

// A deliberately simple bit-accumulating decoder to compare the table and vector paths with.
// Returns false for anything that is not plain alphabet text plus final padding.
bool referenceDecode(std::string_view text, std::string& out) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Line breaks are taken out first, so the group and padding checks below see the text as if it
  // had none.
  std::string significant;
  for (char c : text) {
    if (c != '\r' && c != '\n') significant += c;
  }
  if (significant.size() % 4 != 0) return false;
  std::size_t pad = 0;
  // Stops at two pads, so a third '=' stays in the data and fails the alphabet lookup: "Q==="
  // leaves "Q=". The size check keeps the index from wrapping on empty text.
  while (pad < 2 && pad < significant.size() && significant[significant.size() - 1 - pad] == '=')
    ++pad;
  // Each character adds six bits, and a byte leaves once eight are waiting. For "QUI=" the values
  // 16 and 20 make 1044 with 12 bits waiting, and 1044 >> 4 is 65, 'A'; adding 8 makes 66824 with
  // 10 waiting, and 66824 >> 2, masked, is 66, 'B'.
  std::uint32_t bits = 0;
  int count = 0;
  out.clear();
  for (std::size_t i = 0; i + pad < significant.size(); ++i) {
    const auto at = alphabet.find(significant[i]);
    if (at == std::string::npos) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Bits still waiting here are dropped unchecked, which is why "QR==" gives "A" just as "QQ=="
  // does.
  return true;
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::string decoded;
};

TEST(Base64Decode, AcceptsPaddedTextWithLineBreaksAndLooseTrailingBits) {
  const std::vector<DecodeCase> cases = {
      {"empty", "", ""},
      {"one group", "QUJD", "ABC"},
      {"two pad", "QQ==", "A"},
      {"one pad", "QUI=", "AB"},
      {"non-zero leftover bits", "QR==", "A"},
      {"non-zero leftover bits, one pad", "QUJ=", "AB"},
      {"CRLF between groups", "QUJD\r\nREVG", "ABCDEF"},
      {"LF inside a group", "QU\nJD", "ABC"},
      {"CR before padding and between pads", "QQ\r=\n=", "A"},
      {"line breaks only", "\r\n\r\n", ""},
      {"trailing line break after padding", "QQ==\n", "A"},
      {"plus and slash", "+/+/", "\xfb\xff\xbf"},
      {"long text crosses the block paths",
       std::string(64, 'A') + "QUJD" + std::string(60, '/') + "QQ==",
       std::string(48, '\0') + "ABC" + std::string(45, '\xff') + "A"},
  };
  for (const auto& c : cases) {
    const auto decoded = base64Decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded.value(), c.decoded) << c.name;
  }
}

struct RejectCase {
  const char* name;
  std::string text;
  const char* error;
};

TEST(Base64Decode, RejectsWithTheOffendingOffset) {
  // The offset is that of the first character that cannot stand where it is, or the text's length
  // when it ends inside a group: "QQ=A" fails at 3, where the second pad belongs, and "QQ" at 2.
  // The NUL row passes its length because the literal alone would end after "QU".
  const std::vector<RejectCase> cases = {
      {"missing padding", "QQ", "illegal base64 data at input byte 2"},
      {"missing one pad", "QUI", "illegal base64 data at input byte 3"},
      {"single char", "Q", "illegal base64 data at input byte 1"},
      {"url-safe minus", "QU-D", "illegal base64 data at input byte 2"},
      {"url-safe underscore", "QUJD_w==", "illegal base64 data at input byte 4"},
      {"space", "QUJD QUJD", "illegal base64 data at input byte 4"},
      {"pad too early", "Q===", "illegal base64 data at input byte 1"},
      {"pad first", "====", "illegal base64 data at input byte 0"},
      {"half pad", "QQ=", "illegal base64 data at input byte 3"},
      {"pad then data", "QQ=A", "illegal base64 data at input byte 3"},
      {"data after padding", "QQ==QUJD", "illegal base64 data at input byte 4"},
      {"third pad", "QUI==", "illegal base64 data at input byte 4"},
      {"non-ascii", "QUJ\xc3\xa9", "illegal base64 data at input byte 3"},
      {"nul byte", std::string("QU\0D", 4), "illegal base64 data at input byte 2"},
      {"bad byte deep in a long text", std::string(100, 'A') + "!" + std::string(27, 'A'),
       "illegal base64 data at input byte 100"},
      {"long text missing padding", std::string(130, 'A'), "illegal base64 data at input byte 130"},
  };
  for (const auto& c : cases) {
    // Starts non-empty, so that both lost content and leftover partial output would show.
    std::string out = "kept";
    const Status s = base64DecodeAppend(c.text, out);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message, c.error) << c.name;
    EXPECT_EQ(out, "kept") << c.name << ": a failed decode must not change the output";
  }
}

TEST(Base64Decode, AppendsToExistingOutput) {
  std::string out = "head:";
  ASSERT_TRUE(base64DecodeAppend("QUJD", out).ok());
  ASSERT_TRUE(base64DecodeAppend("REVG", out).ok());
  EXPECT_EQ(out, "head:ABCDEF");
}

// Every byte value at every position of a block long enough for the vector path: the fast
// paths must accept exactly the alphabet and agree with the reference on the bytes.
TEST(Base64Decode, EveryByteAtEveryPositionOfAVectorBlock) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base;
  // 7 shares no factor with 64, so the first 64 characters use each alphabet character once. The
  // 96 characters are 24 whole groups without padding, so the replaced character is the only
  // possible fault in the text.
  for (int i = 0; i < 96; ++i) base += alphabet[(i * 7) % 64];
  for (std::size_t position = 0; position < 64; ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = base;
      text[position] = static_cast<char>(byte);
      const bool inAlphabet = alphabet.find(static_cast<char>(byte)) != std::string::npos;
      const bool lineBreak = byte == '\r' || byte == '\n';
      const auto decoded = base64Decode(text);
      if (inAlphabet) {
        std::string expected;
        ASSERT_TRUE(referenceDecode(text, expected));
        ASSERT_TRUE(decoded.ok()) << "byte " << byte << " at " << position;
        ASSERT_EQ(decoded.value(), expected) << "byte " << byte << " at " << position;
      } else if (lineBreak) {
        // 95 significant characters: one short of a whole group.
        ASSERT_FALSE(decoded.ok());
        ASSERT_EQ(decoded.error().message, "illegal base64 data at input byte 96");
      } else {
        // "=" is allowed as the third or fourth character of a group; what follows it then
        // is the offending byte.
        const std::size_t offending = byte == '=' && position % 4 >= 2 ? position + 1 : position;
        // For example, '=' at position 2 fails at 3, where an alphabet character stands instead of
        // the second pad; at position 3 it completes its group, and the data at 4 offends. At 0 or
        // 1 the '=' itself does.
        ASSERT_FALSE(decoded.ok()) << "byte " << byte << " at " << position;
        ASSERT_EQ(decoded.error().message,
                  "illegal base64 data at input byte " + std::to_string(offending));
      }
    }
  }
}

TEST(Base64Decode, MatchesReferenceOnRandomTextsWithLineBreaks) {
  // The seed is fixed, so the same build meets the same texts on each run and a reported round can
  // be repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 400; ++round) {
    std::string bytes(random() % 700, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    std::string text = base64Encode(bytes);
    // Even rounds keep their text unbroken; odd ones get up to four breaks, which may also land
    // within the padding or at the very end.
    if (round % 2 == 1) {
      for (int breaks = static_cast<int>(random() % 5); breaks > 0; --breaks) {
        text.insert(random() % (text.size() + 1), (random() & 1) != 0 ? "\r\n" : "\n");
      }
    }
    std::string expected;
    ASSERT_TRUE(referenceDecode(text, expected));
    ASSERT_EQ(expected, bytes) << "reference or encoder broken";
    const auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    ASSERT_EQ(decoded.value(), bytes) << "round " << round;
  }
}

TEST(Base64Encode, PadsToWholeGroups) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("A"), "QQ==");
  EXPECT_EQ(base64Encode("AB"), "QUI=");
  EXPECT_EQ(base64Encode("ABC"), "QUJD");
  // These three bytes split into the values 62, 63, 62 and 63, the last two entries of the
  // alphabet.
  EXPECT_EQ(base64Encode("\xfb\xff\xbf"), "+/+/");
}

}  // namespace
}  // namespace kestrova::backend
