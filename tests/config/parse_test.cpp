// The shared parsers of the settings: switches, bounded integers (the settings' and the Redis
// URL's), and the trusted proxies' address list.
#include "config/parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrova::config {
namespace {

// Matching is exact, so another case or a space at either end is refused. The result is an
// optional, which lets a caller tell "off" (false) from a malformed word (nullopt).
TEST(SettingText, SwitchesTakeFourWordsEachWay) {
  for (const char* on : {"1", "true", "on", "yes"}) EXPECT_EQ(parseSwitch(on), true) << on;
  for (const char* off : {"0", "false", "off", "no"}) EXPECT_EQ(parseSwitch(off), false) << off;
  for (const char* neither : {"", "2", "TRUE", "On", "y", " yes", "yes ", "enabled"}) {
    EXPECT_EQ(parseSwitch(neither), std::nullopt) << neither;
  }
}

TEST(SettingText, IntegersAreTheWholeTextWithinTheirBounds) {
  struct Bounded {
    const char* text;
    // Both bounds are inclusive: in 1..64, "1" and "64" are accepted while "0" and "65" are not.
    int low, high;
    std::optional<int> expected;
  };
  // A minus sign is read and then judged by the range, so "-1" passes in -5..5 but not in 0..5; a
  // plus sign is refused outright. Leading zeros stay decimal, "007" being 7. 2147483648 is one
  // more than a 32-bit int holds and must give nullopt, not a wrapped number.
  const Bounded cases[] = {
      {"1", 1, 64, 1},
      {"64", 1, 64, 64},
      {"0", 1, 64, std::nullopt},
      {"65", 1, 64, std::nullopt},
      {"0", 0, 10, 0},
      {"-1", -5, 5, -1},
      {"-1", 0, 5, std::nullopt},
      {"", 0, 10, std::nullopt},
      {"+3", 0, 10, std::nullopt},
      {" 3", 0, 10, std::nullopt},
      {"3 ", 0, 10, std::nullopt},
      {"3x", 0, 10, std::nullopt},
      {"0x10", 0, 100, std::nullopt},
      {"007", 0, 10, 7},
      {"2147483647", 1, 2147483647, 2147483647},
      {"2147483648", 1, 2147483647, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIntegerIn(c.text, c.low, c.high), c.expected)
        << '"' << c.text << "\" in " << c.low << ".." << c.high;
  }
}

// A bad entry is dropped without spoiling the rest: the second row has five pieces between its
// commas, and two survive.
TEST(SettingText, TrustedProxiesKeepOnlyTheAddresses) {
  struct Listed {
    const char* setting;
    std::vector<std::string> addresses;
  };
  const Listed cases[] = {
      {"", {}},
      {" 10.0.0.5 , ,not-an-ip, 0:0:0:0:0:0:0:1,", {"10.0.0.5", "::1"}},
      // An IPv4-mapped address is the IPv4 address it maps.
      {"::ffff:127.0.0.1", {"127.0.0.1"}},
      {"10.0.0.5:80, [::1]", {}},
      {"2001:db8::1,192.0.2.1", {"2001:db8::1", "192.0.2.1"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Comparing the printed form shows the normalised address, which is why the long spelling of
    // the IPv6 loopback is expected as "::1". The vectors also compare order, so addresses must
    // stay as listed.
    for (const auto& address : parseTrustedProxies(c.setting)) got.push_back(address.to_string());
    EXPECT_EQ(got, c.addresses) << c.setting;
  }
}

}  // namespace
}  // namespace kestrova::config
