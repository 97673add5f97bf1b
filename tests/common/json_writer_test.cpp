#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json_reader.h"

namespace kestrova::json {
namespace {

struct StringCase {
  std::string text;
  std::string written;  // without the enclosing quotes
};

TEST(JsonWriterString, EscapesExactlyTheCharactersThatNeedIt) {
  const StringCase cases[] = {
      {"plain text 123", "plain text 123"},
      {"", ""},
      {"\"\\/", "\\\"\\\\/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x0b\x1b", "\\u000b\\u001b"},
      {"<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"\x7f", "\x7f"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // an encoded U+FFFD is valid text
      {"a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // U+2027, U+202A are not escaped
      // Each byte that is not part of a valid sequence becomes one \ufffd.
      {"\x80", "\\ufffd"},
      {"a\xFF"
       "b",
       "a\\ufffdb"},
      {"\xC0\xAF", "\\ufffd\\ufffd"},             // overlong '/'
      {"\xC1\xBF", "\\ufffd\\ufffd"},             // overlong U+007F
      {"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},  // overlong, three bytes
      {"\xF0\x80\x80\xAF", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},             // U+D800 encoded
      {"\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},             // U+DFFF encoded
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},                      // U+D7FF is fine
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},              // U+10FFFF is fine
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xE2\x82", "\\ufffd\\ufffd"},    // cut short by the end
      {"\xE2\x82z", "\\ufffd\\ufffdz"},  // cut short by an ASCII byte
      {"\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd"},
      {"\xC3", "\\ufffd"},
      {"\xC3\xC3\xA9", "\\ufffd\xC3\xA9"},  // a lead byte, then a valid sequence
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    append_string(out, c.text);
    EXPECT_EQ(out, "prefix\"" + c.written + "\"") << "text: " << testing::PrintToString(c.text);
  }
}

struct NumberCase {
  double number;
  const char* written;
};

TEST(JsonWriterNumber, ShortestRoundTripWithExponentOnlyOutsideTheMiddleRange) {
  const NumberCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {2211.0, "2211"},
      {1500.0, "1500"},
      {-42.0, "-42"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1952.566, "1952.566"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1.2345e-6, "0.0000012345"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},  // shortest digits, padded with zeros
      {999999999999999868928.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_number(out, c.number);
    EXPECT_EQ(out, c.written) << "number " << c.number;
  }
}

TEST(JsonWriterNumber, MillisecondsFromWholeAndFractionalSeconds) {
  // 1.523 s as milliseconds the way durations are converted: the double is not exactly 1523.
  const double ms = (1 + 523000000 / 1e9) * 1000;
  EXPECT_EQ(write(Value(ms)), "1523.0000000000002");
  EXPECT_EQ(write(Value((2 + 211000000 / 1e9) * 1000)), "2211");
}

// Every double written reads back as the same double, in the expected notation.
TEST(JsonWriterNumber, RandomDoublesReadBackExactly) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    double number;
    if (i % 2 == 0) {
      const std::uint64_t bits = random();
      std::memcpy(&number, &bits, sizeof number);
      if (!std::isfinite(number)) continue;
    } else {
      // Magnitudes near the notation boundaries and typical durations.
      const double exponent = std::uniform_real_distribution<double>(-9, 24)(random);
      number = std::pow(10.0, exponent) * ((random() & 1) ? 1 : -1);
    }
    std::string written;
    append_number(written, number);
    double back = 0;
    const auto result = std::from_chars(written.data(), written.data() + written.size(), back);
    ASSERT_EQ(result.ec, std::errc()) << written;
    ASSERT_EQ(result.ptr, written.data() + written.size()) << written;
    EXPECT_EQ(back, number) << written;
    const double magnitude = std::fabs(number);
    const bool exponent_expected = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    EXPECT_EQ(written.find('e') != std::string::npos, exponent_expected) << written;
    if (!exponent_expected && number == std::trunc(number)) {
      EXPECT_EQ(written.find('.'), std::string::npos) << written;
    }
  }
}

TEST(JsonWriterValue, CompactWithKeysInByteOrderAtEveryLevel) {
  struct Case {
    Value value;
    const char* written;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(0), "0"},
      {Value(std::int64_t{24000}), "24000"},
      {Value(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value("<nil>"), "\"\\u003cnil\\u003e\""},
      {Value(Array{}), "[]"},
      {Value(Object{}), "{}"},
      {Value(Array{Value(1), Value("a"), Value(), Value(Array{Value(2.5)}), Value(Object{})}),
       "[1,\"a\",null,[2.5],{}]"},
      {Value(Object{{"b", Value(1)},
                    {"a", Value(Object{{"z", Value(true)}, {"y", Value(Array{})}})},
                    {"\xC3\xA9", Value(2)},
                    {"_", Value(3)},
                    {"A", Value(4)},
                    {"a<", Value(5)}}),
       "{\"A\":4,\"_\":3,\"a\":{\"y\":[],\"z\":true},\"a\\u003c\":5,\"b\":1,\"\xC3\xA9\":2}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.value), c.written);
  }
}

// A text fragment: its raw bytes, how the writer writes it, and what the reader makes of the
// written form (the raw bytes with each invalid byte as U+FFFD).
struct Fragment {
  std::string raw;
  std::string written;
  std::string decoded;
};

const std::vector<Fragment>& fragments() {
  static const std::vector<Fragment> kFragments = {
      {"a", "a", "a"},
      {"the quick brown fox 0123456789", "the quick brown fox 0123456789",
       "the quick brown fox 0123456789"},
      {"\"", "\\\"", "\""},
      {"\\", "\\\\", "\\"},
      {"\n", "\\n", "\n"},
      {"\t", "\\t", "\t"},
      {std::string(1, '\0'), "\\u0000", std::string(1, '\0')},
      {"\x1f", "\\u001f", "\x1f"},
      {"<", "\\u003c", "<"},
      {"&", "\\u0026", "&"},
      {"\x7f", "\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x80\xA8", "\\u2028", "\xE2\x80\xA8"},
      {"\x80", "\\ufffd", "\xEF\xBF\xBD"},
      {"\xFF", "\\ufffd", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\\ufffd\\ufffd", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  return kFragments;
}

// Random texts made of the fragments above: the writer's output is the concatenation of the
// fragments' written forms, and the reader turns it back into their decoded forms.
TEST(JsonWriterString, RandomTextsWriteAndReadBack) {
  std::mt19937 random(11);
  const auto& parts = fragments();
  for (int i = 0; i < 3000; ++i) {
    std::string raw;
    std::string written;
    std::string decoded;
    const int count = static_cast<int>(random() % 40);
    for (int k = 0; k < count; ++k) {
      const auto& part = parts[random() % parts.size()];
      raw += part.raw;
      written += part.written;
      decoded += part.decoded;
    }
    std::string out;
    append_string(out, raw);
    ASSERT_EQ(out, "\"" + written + "\"") << testing::PrintToString(raw);

    std::string read_back;
    const Binding fields[] = {{"text", &read_back}};
    const Status status = decode("{\"text\":" + out + "}", fields);
    ASSERT_TRUE(status.ok()) << status.error().message << " in " << out;
    EXPECT_EQ(read_back, decoded) << out;
  }
}

}  // namespace
}  // namespace kestrova::json
