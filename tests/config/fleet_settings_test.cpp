// The KESTROVA_ fleet and tuning variables: the values each accepts, what they turn into, and
// the error that names a malformed one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/config/environments.h"

namespace kestrova::config {
namespace {

// Each row is added to a full set of vendor variables and read as a whole environment; the error
// text is then compared in full. The last two rows pair two bad values to fix the order of
// reading: KESTROVA_METRICS comes before KESTROVA_IO_THREADS, which comes before
// KESTROVA_RATE_LIMIT.
TEST(FleetSettings, AcceptsItsValuesAndNamesTheVariableOtherwise) {
  const std::string limit = "KESTROVA_RATE_LIMIT must be an integer from 1 to 1000000";
  const std::string by = "KESTROVA_RATE_LIMIT_BY must be ip or key";
  // This text offers "keys", while the one for KESTROVA_METRICS_PER_KEY does not: the same word is
  // accepted by the first variable and refused by the second.
  const std::string metrics =
      "KESTROVA_METRICS must be 1, true, on, yes or keys (or 0, false, off, no)";
  const std::string threads = "KESTROVA_IO_THREADS must be an integer from 1 to 64";
  const std::string cap = "KESTROVA_FLEET_MAX_CONCURRENT must be a positive integer";
  // Expected when the cap itself is well formed, such as "3", but no Redis URL is set. "x" without
  // Redis gives the other text, so the value is checked before what it depends on.
  const std::string capNeedsRedis = "KESTROVA_FLEET_MAX_CONCURRENT needs KESTROVA_REDIS_URL";
  struct Case {
    Variables variables;
    std::optional<std::string> error;  // the whole error text, or nullopt when accepted
  };
  // Limits are tried from both sides: 1 and 1000000 pass, 0 and 1000001 fail. 99999999999 is too
  // large for a 32-bit integer and must still give the ordinary range error.
  const std::vector<Case> cases = {
      {{{"KESTROVA_RATE_LIMIT", "1"}}, std::nullopt},
      {{{"KESTROVA_RATE_LIMIT", "1000000"}}, std::nullopt},
      {{{"KESTROVA_RATE_LIMIT", "0"}}, limit},
      {{{"KESTROVA_RATE_LIMIT", "1000001"}}, limit},
      {{{"KESTROVA_RATE_LIMIT", "-3"}}, limit},
      {{{"KESTROVA_RATE_LIMIT", "3x"}}, limit},
      {{{"KESTROVA_RATE_LIMIT", " 3"}}, limit},
      {{{"KESTROVA_RATE_LIMIT", "99999999999"}}, limit},
      {{{"KESTROVA_RATE_LIMIT_BY", "ip"}}, std::nullopt},
      {{{"KESTROVA_RATE_LIMIT_BY", "key"}}, std::nullopt},
      {{{"KESTROVA_RATE_LIMIT_BY", "Key"}}, by},
      {{{"KESTROVA_RATE_LIMIT_BY", "keys"}}, by},
      {{{"KESTROVA_METRICS", "keys"}}, std::nullopt},
      {{{"KESTROVA_METRICS", "KEYS"}}, metrics},
      {{{"KESTROVA_METRICS", "key"}}, metrics},
      {{{"KESTROVA_METRICS_PER_KEY", "yes"}}, std::nullopt},
      {{{"KESTROVA_METRICS_PER_KEY", "keys"}},
       "KESTROVA_METRICS_PER_KEY must be 1, true, on or yes (or 0, false, off, no)"},
      {{{"KESTROVA_IO_THREADS", "64"}}, std::nullopt},
      {{{"KESTROVA_IO_THREADS", "0"}}, threads},
      {{{"KESTROVA_IO_THREADS", "65"}}, threads},
      {{{"KESTROVA_REDIS_URL", "redis://cache:6379"}, {"KESTROVA_FLEET_MAX_CONCURRENT", "3"}},
       std::nullopt},
      {{{"KESTROVA_FLEET_MAX_CONCURRENT", "3"}}, capNeedsRedis},
      // A malformed cap is named as such before its missing Redis.
      {{{"KESTROVA_FLEET_MAX_CONCURRENT", "x"}}, cap},
      {{{"KESTROVA_REDIS_URL", "redis://cache:6379"}, {"KESTROVA_FLEET_MAX_CONCURRENT", "0"}}, cap},
      // The first wrong variable in the order of reading is the error.
      {{{"KESTROVA_METRICS", "maybe"}, {"KESTROVA_IO_THREADS", "0"}}, metrics},
      {{{"KESTROVA_IO_THREADS", "0"}, {"KESTROVA_RATE_LIMIT", "0"}}, threads},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.variables) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    // withVendor takes its table by value, so the row stays unchanged, and it fills in only names
    // that the row has not set itself.
    const Reading reading = readVariables(withVendor(c.variables));
    if (c.error) {
      ASSERT_TRUE(reading.settings.configError.has_value());
      EXPECT_EQ(reading.settings.configError->message, *c.error);
    } else {
      // The message is streamed only when the check fails, which is when configError holds a
      // value, so an empty optional is not read.
      EXPECT_FALSE(reading.settings.configError.has_value())
          << reading.settings.configError->message;
    }
  }
}

TEST(FleetSettings, WhatTheValuesTurnInto) {
  const Settings unset = readVariables(withVendor()).settings;
  EXPECT_FALSE(unset.fleet.redis.has_value());
  EXPECT_EQ(unset.fleet.prefix, "kestrova:");
  // An unset cap reads as 0, a number the variable itself refuses, so 0 cannot come from an
  // accepted setting. The rate limit marks the same state with an empty optional instead.
  EXPECT_EQ(unset.fleet.maxConcurrent, 0);
  EXPECT_EQ(unset.ioThreads, 1);
  EXPECT_FALSE(unset.fleet.rateLimit.has_value());
  EXPECT_FALSE(unset.fleet.rateByKey);
  EXPECT_FALSE(unset.metrics);
  EXPECT_FALSE(unset.metricsNeedKey);

  // The values differ from the defaults checked above (40 against 0, 4 against 1), so a field that
  // was never filled in would show. The Redis URL must be among them, or the cap would be an
  // error.
  const Settings set =
      readVariables(withVendor({{"KESTROVA_REDIS_URL", "redis://cache:7000/2"},
                                {"KESTROVA_REDIS_PREFIX", "blue:"},
                                {"KESTROVA_FLEET_MAX_CONCURRENT", "40"},
                                {"KESTROVA_IO_THREADS", "4"},
                                {"KESTROVA_RATE_LIMIT", "250"},
                                {"KESTROVA_RATE_LIMIT_BY", "key"},
                                {"KESTROVA_METRICS", "keys"}}))
          .settings;
  ASSERT_TRUE(set.fleet.redis.has_value());
  EXPECT_EQ(set.fleet.redis->masked(), "redis://cache:7000/2");
  EXPECT_EQ(set.fleet.prefix, "blue:");
  EXPECT_EQ(set.fleet.maxConcurrent, 40);
  EXPECT_EQ(set.ioThreads, 4);
  // Comparing the optional with a plain number covers presence too: an empty one is unequal to
  // 250.
  EXPECT_EQ(set.fleet.rateLimit, 250);
  EXPECT_TRUE(set.fleet.rateByKey);
  // "keys" sets two flags, the page itself and its need for a key; "1" further down sets only the
  // first.
  EXPECT_TRUE(set.metrics);
  EXPECT_TRUE(set.metricsNeedKey);

  // "1" keeps the open page; "ip" is the address window of an unset variable.
  const Settings open =
      readVariables(withVendor({{"KESTROVA_RATE_LIMIT_BY", "ip"}, {"KESTROVA_METRICS", "1"}}))
          .settings;
  EXPECT_FALSE(open.fleet.rateByKey);
  EXPECT_TRUE(open.metrics);
  EXPECT_FALSE(open.metricsNeedKey);
  EXPECT_FALSE(readVariables(withVendor({{"KESTROVA_METRICS", "off"}})).settings.metrics);
  // This flag has its own variable: turning the metrics on with "1" leaves it false.
  EXPECT_FALSE(open.metricsPerKey);
  EXPECT_TRUE(readVariables(withVendor({{"KESTROVA_METRICS_PER_KEY", "1"}})).settings.metricsPerKey);
}

}  // namespace
}  // namespace kestrova::config
