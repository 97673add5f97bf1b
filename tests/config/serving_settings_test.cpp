// The serving settings: the local cap, the log format, the probes and the drain delay, read
// from a table.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/config/environments.h"

namespace kestrova::config {
namespace {

using namespace std::chrono_literals;

struct ServingCase {
  Variables variables;
  std::optional<std::string> error;  // the configuration error, when there is one
  int maxConcurrent = 10;
  bool probes = false;
  Duration drainDelay{};
  bool logJson = false;
};

TEST(ServingSettings, ValuesAndTheirErrors) {
  const char* const capError = "KESTROVA_MAX_CONCURRENT must be an integer from 1 to 10000";
  const char* const delayError =
      "KESTROVA_DRAIN_DELAY must be a duration from 0 to 1h, such as 10s";
  const ServingCase cases[] = {
      {{}, std::nullopt},
      {{{"KESTROVA_MAX_CONCURRENT", "1"}}, std::nullopt, 1},
      {{{"KESTROVA_MAX_CONCURRENT", "10000"}}, std::nullopt, 10000},
      {{{"KESTROVA_MAX_CONCURRENT", "0"}}, capError},
      {{{"KESTROVA_MAX_CONCURRENT", "10001"}}, capError},
      {{{"KESTROVA_MAX_CONCURRENT", "3 "}}, capError},
      {{{"KESTROVA_PROBES", "yes"}, {"KESTROVA_DRAIN_DELAY", "1m30s"}}, std::nullopt, 10, true,
       90s},
      {{{"KESTROVA_DRAIN_DELAY", "0"}}, std::nullopt},
      {{{"KESTROVA_DRAIN_DELAY", "1h"}}, std::nullopt, 10, false, 1h},
      {{{"KESTROVA_DRAIN_DELAY", "61m"}}, delayError},
      {{{"KESTROVA_DRAIN_DELAY", "-1s"}}, delayError},
      {{{"KESTROVA_DRAIN_DELAY", "10"}}, delayError},
      {{{"KESTROVA_PROBES", "sometimes"}},
       "KESTROVA_PROBES must be 1, true, on or yes (or 0, false, off, no)"},
      {{{"KESTROVA_LOG_FORMAT", "text"}}, std::nullopt},
      {{{"KESTROVA_LOG_FORMAT", "json"}}, std::nullopt, 10, false, {}, true},
      {{{"KESTROVA_LOG_FORMAT", "JSON"}}, "KESTROVA_LOG_FORMAT must be text or json"},
      {{{"KESTROVA_LOG_FORMAT", "json "}}, "KESTROVA_LOG_FORMAT must be text or json"},
  };
  for (const ServingCase& c : cases) {
    std::string name;
    for (const auto& [key, value] : c.variables) name += key + "=" + value + " ";
    SCOPED_TRACE(name);
    const Settings settings = readVariables(withVendor(c.variables)).settings;
    if (c.error) {
      ASSERT_TRUE(settings.configError.has_value());
      EXPECT_EQ(settings.configError->message, *c.error);
      continue;
    }
    ASSERT_FALSE(settings.configError.has_value()) << settings.configError->message;
    EXPECT_EQ(settings.maxConcurrent, c.maxConcurrent);
    EXPECT_EQ(settings.probes, c.probes);
    EXPECT_EQ(settings.drainDelay, c.drainDelay);
    EXPECT_EQ(settings.logJson, c.logJson);
  }
}

// A prober must still learn that the configuration is incomplete, and a stop must still drain,
// so these two are read after any earlier error, and never hide it.
TEST(ServingSettings, ProbesAndDrainAreReadWhateverCameBefore) {
  const Settings incomplete =
      readVariables({{"KESTROVA_PROBES", "1"}, {"KESTROVA_DRAIN_DELAY", "5s"}}).settings;
  ASSERT_TRUE(incomplete.configError.has_value());
  EXPECT_NE(incomplete.configError->message.find("BYTEDANCE_TTS_API_KEY"), std::string::npos);
  EXPECT_TRUE(incomplete.probes);
  EXPECT_EQ(incomplete.drainDelay, 5s);

  const Settings both =
      readVariables({{"KESTROVA_PROBES", "1"}, {"KESTROVA_DRAIN_DELAY", "soon"}}).settings;
  ASSERT_TRUE(both.configError.has_value());
  EXPECT_NE(both.configError->message.find("BYTEDANCE_TTS_API_KEY"), std::string::npos)
      << "the first error stays the one reported";
  EXPECT_FALSE(both.probes) << "a group with an error keeps its defaults";
}

}  // namespace
}  // namespace kestrova::config
