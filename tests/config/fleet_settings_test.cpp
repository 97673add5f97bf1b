// The KESTROVA_ tuning variables as readFleetSettings reads them: the values each accepts,
// what they turn into, and the error that names a malformed one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace kestrova::config {
namespace {

class FleetSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : {"KESTROVA_RATE_LIMIT", "KESTROVA_RATE_LIMIT_BY", "KESTROVA_METRICS"}) {
      ::unsetenv(name);
    }
  }
};

struct Case {
  const char* variable;
  const char* value;
  std::optional<std::string> error;  // the whole error text, or nullopt when accepted
};

TEST_F(FleetSettingsTest, AcceptsItsValuesAndNamesTheVariableOtherwise) {
  const std::string limit = "KESTROVA_RATE_LIMIT must be an integer from 1 to 1000000";
  const std::string by = "KESTROVA_RATE_LIMIT_BY must be ip or key";
  const std::string metrics =
      "KESTROVA_METRICS must be 1, true, on, yes or keys (or 0, false, off, no)";
  const std::vector<Case> cases = {
      {"KESTROVA_RATE_LIMIT", "1", std::nullopt},
      {"KESTROVA_RATE_LIMIT", "1000000", std::nullopt},
      {"KESTROVA_RATE_LIMIT", "0", limit},
      {"KESTROVA_RATE_LIMIT", "1000001", limit},
      {"KESTROVA_RATE_LIMIT", "-3", limit},
      {"KESTROVA_RATE_LIMIT", "3x", limit},
      {"KESTROVA_RATE_LIMIT", " 3", limit},
      {"KESTROVA_RATE_LIMIT", "99999999999", limit},
      {"KESTROVA_RATE_LIMIT_BY", "ip", std::nullopt},
      {"KESTROVA_RATE_LIMIT_BY", "key", std::nullopt},
      {"KESTROVA_RATE_LIMIT_BY", "Key", by},
      {"KESTROVA_RATE_LIMIT_BY", "keys", by},
      {"KESTROVA_METRICS", "keys", std::nullopt},
      {"KESTROVA_METRICS", "KEYS", metrics},
      {"KESTROVA_METRICS", "key", metrics},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    clear();
    ::setenv(c.variable, c.value, 1);
    const Result<FleetSettings> read = readFleetSettings();
    if (c.error) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message, *c.error);
    } else {
      EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
    }
  }
}

TEST_F(FleetSettingsTest, WhatTheValuesTurnInto) {
  FleetSettings fleetSettings;
  const auto read = [&fleetSettings] {
    Result<FleetSettings> settings = readFleetSettings();
    if (settings.ok()) fleetSettings = settings.value();
    return settings.ok();
  };
  ASSERT_TRUE(read());
  EXPECT_FALSE(fleetSettings.rateLimit.has_value());
  EXPECT_FALSE(fleetSettings.rateByKey);
  EXPECT_FALSE(fleetSettings.metrics);
  EXPECT_FALSE(fleetSettings.metricsNeedKey);

  ::setenv("KESTROVA_RATE_LIMIT", "250", 1);
  ::setenv("KESTROVA_RATE_LIMIT_BY", "key", 1);
  ::setenv("KESTROVA_METRICS", "keys", 1);
  ASSERT_TRUE(read());
  EXPECT_EQ(fleetSettings.rateLimit, 250);
  EXPECT_TRUE(fleetSettings.rateByKey);
  EXPECT_TRUE(fleetSettings.metrics);
  EXPECT_TRUE(fleetSettings.metricsNeedKey);

  // "1" keeps the open page; "ip" is the address window of an unset variable.
  ::setenv("KESTROVA_RATE_LIMIT_BY", "ip", 1);
  ::setenv("KESTROVA_METRICS", "1", 1);
  ASSERT_TRUE(read());
  EXPECT_FALSE(fleetSettings.rateByKey);
  EXPECT_TRUE(fleetSettings.metrics);
  EXPECT_FALSE(fleetSettings.metricsNeedKey);
}

}  // namespace
}  // namespace kestrova::config
