/*
 * Checks the conversions between text, nanosecond counts and seconds. The parser and the formatter
 * are each held to tables of exact results that reach both ends of the 64-bit range, then joined
 * in a round trip. Rejected texts must also give an error containing "time:". The last test pins
 * how a duration becomes a double.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kestrova {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  const char* text;
  std::int64_t nanoseconds;
};

TEST(ParseDuration, AcceptsTermsSignsAndUnits) {
  // Each term is scaled by its unit before the sum: 1h15m30.5s is 3600 + 900 + 30.5 seconds. The
  // long fraction of an hour lies a hair under 20 minutes and must still give exactly
  // 1200000000000.
  const ParseCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1m30s", 90'000'000'000},
      {"500ms", 500'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"1h15m30.5s", 4'530'500'000'000},
      {"10ns", 10},
      {"3us", 3000},
      {"3\xC2\xB5s", 3000},
      {"3\xCE\xBCs", 3000},
      {"1.000000001s", 1'000'000'001},
      {"0.3333333333333333333h", 1'200'000'000'000},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_duration(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed.value().count(), c.nanoseconds) << c.text;
  }
}

TEST(ParseDuration, RejectsMalformedAndOutOfRange) {
  // The last text adds 2^63 twice, which wraps to 0 in 64 bits, so a range check on the final sum
  // alone could miss it.
  for (const char* text :
       {"", "abc", "5", "-", "+", ".", ".s", "1x", "1 s", " 1s", "1s ", "1S", "1sec", "s", "1m-30s",
        "9223372036854775808ns", "2562048h", "-9223372036854775809ns", "99999999999999999999s",
        "1e3s", "--1s", "9223372036854775808ns9223372036854775808ns"}) {
    const auto parsed = parse_duration(text);
    EXPECT_FALSE(parsed.ok()) << '"' << text << '"';
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().message.find("time:"), std::string::npos);
    }
  }
}

TEST(FormatDuration, CompactUnitForm) {
  // Zero units after the largest are kept, as in 2h0m5s. The minimum has no positive counterpart
  // in a signed 64-bit count, so plain negation cannot handle its sign.
  const std::pair<Duration, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\xC2\xB5s"},
      {812500ns, "812.5\xC2\xB5s"},
      {250ms, "250ms"},
      {1500us, "1.5ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2h + 5s, "2h0m5s"},
      {1h, "1h0m0s"},
      {2403750us, "2.40375s"},
      {-1500ms, "-1.5s"},
      {30s, "30s"},
      {Duration{std::numeric_limits<std::int64_t>::min()}, "-2562047h47m16.854775808s"},
      {Duration{std::numeric_limits<std::int64_t>::max()}, "2562047h47m16.854775807s"},
  };
  for (const auto& [duration, text] : cases) {
    EXPECT_EQ(format_duration(duration), text) << duration.count();
  }
}

TEST(FormatDuration, RoundTripsThroughTheParser) {
  for (std::int64_t ns : {std::int64_t{1}, std::int64_t{1234}, std::int64_t{98'765'432},
                          std::int64_t{3'723'000'000'123}, std::int64_t{-42}}) {
    const auto parsed = parse_duration(format_duration(Duration{ns}));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().count(), ns);
  }
}

TEST(DurationSeconds, WholeSecondsPlusFraction) {
  EXPECT_DOUBLE_EQ(duration_seconds(1500ms), 1.5);
  // EXPECT_EQ compares exactly: 1523.0000000000002 is one step above 1523, a gap EXPECT_DOUBLE_EQ
  // would let through.
  EXPECT_EQ(duration_seconds(Duration{1'523'000'000}) * 1000, 1523.0000000000002);
  EXPECT_EQ(duration_seconds(Duration{2'211'000'000}) * 1000, 2211);
}

}  // namespace
}  // namespace kestrova
