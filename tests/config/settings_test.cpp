// The whole reading of the environment: what each variable turns into, and the first-failure
// rule (the first wrong setting is the configuration error; its group keeps its defaults and
// the groups after it are not read, while the proxies and the listener always are).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/logger.h"
#include "tests/config/environments.h"

namespace kestrova::config {
namespace {

using namespace std::chrono_literals;

// Requests will read one shared copy of the settings.
static_assert(std::is_copy_constructible_v<Settings> && std::is_copy_assignable_v<Settings>);

TEST(Reading, VendorSettingsAreTakenOnlyWhenAllThreeAreSet) {
  const Settings complete = readVariables(withVendor()).settings;
  EXPECT_FALSE(complete.configError.has_value());
  EXPECT_TRUE(complete.allRequiredVarsSet);
  EXPECT_EQ(complete.tts.apiKey, "vendor-key");
  EXPECT_EQ(complete.tts.resourceId, "resource-1");
  EXPECT_EQ(complete.tts.speaker, "speaker-1");
  EXPECT_EQ(complete.tts.url, kTestVendorURL);
  EXPECT_EQ(complete.tts.timeout, 30s);

  struct Missing {
    Variables variables;
    std::string error;
  };
  const std::vector<Missing> cases = {
      {{},
       "缺少必需的环境变量: [BYTEDANCE_TTS_API_KEY BYTEDANCE_TTS_RESOURCE_ID "
       "BYTEDANCE_TTS_SPEAKER]"},
      {{{"BYTEDANCE_TTS_API_KEY", "k"}, {"BYTEDANCE_TTS_RESOURCE_ID", "r"}},
       "缺少必需的环境变量: [BYTEDANCE_TTS_SPEAKER]"},
      {{{"BYTEDANCE_TTS_RESOURCE_ID", "r"}, {"BYTEDANCE_TTS_TIMEOUT", "5s"}},
       "缺少必需的环境变量: [BYTEDANCE_TTS_API_KEY BYTEDANCE_TTS_SPEAKER]"},
      // Empty is unset.
      {withVendor({{"BYTEDANCE_TTS_SPEAKER", ""}}), "缺少必需的环境变量: [BYTEDANCE_TTS_SPEAKER]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Settings settings = readVariables(c.variables).settings;
    ASSERT_TRUE(settings.configError.has_value());
    EXPECT_EQ(settings.configError->message, c.error);
    EXPECT_FALSE(settings.allRequiredVarsSet);
    // The banner shows these empty: none of the group is taken.
    EXPECT_EQ(settings.tts.apiKey, "");
    EXPECT_EQ(settings.tts.resourceId, "");
    EXPECT_EQ(settings.tts.url, "");
    EXPECT_EQ(settings.tts.timeout, 0s);
  }
}

TEST(Reading, TimeoutIsADurationOrTheDefault) {
  struct Timeout {
    const char* text;
    Duration expected;
  };
  const Timeout cases[] = {
      {"", 30s},    {"5s", 5s},   {"1m30s", 90s}, {"250ms", 250ms},
      {"-5s", -5s}, {"abc", 30s}, {"5", 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Settings settings =
        readVariables(withVendor({{"BYTEDANCE_TTS_TIMEOUT", c.text}})).settings;
    EXPECT_FALSE(settings.configError.has_value());
    EXPECT_EQ(settings.tts.timeout, c.expected);
  }
}

TEST(Reading, CallerKeysAreTheTrimmedPiecesBetweenCommas) {
  struct Keys {
    const char* text;
    std::vector<std::string> expected;
  };
  const Keys cases[] = {
      {"", {}},    {"one", {"one"}}, {" key1 ,\tkey2 ", {"key1", "key2"}}, {",,", {"", "", ""}},
      {" ", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(readVariables(withVendor({{"OPENAI_TTS_API_KEY", c.text}})).settings.apiKeys,
              c.expected);
  }
}

TEST(Reading, SwitchesVoicesAndListener) {
  const Settings unset = readVariables(withVendor()).settings;
  EXPECT_FALSE(unset.responseFormats);
  EXPECT_FALSE(unset.streamAudio);
  EXPECT_TRUE(unset.voices.empty());
  EXPECT_TRUE(unset.trustedProxies.empty());
  EXPECT_EQ(unset.port, "8080");
  EXPECT_EQ(unset.listenAddress, "");

  const Settings set = readVariables(withVendor({{"KESTROVA_RESPONSE_FORMATS", "yes"},
                                                 {"KESTROVA_STREAM_AUDIO", "1"},
                                                 {"KESTROVA_VOICES", "alloy=spk-a, Nova = spk-n"},
                                                 {"TRUSTED_PROXIES", "10.0.0.5, ::1"},
                                                 {"PORT", "9000"},
                                                 {"KESTROVA_LISTEN_ADDRESS", "127.0.0.1"}}))
                           .settings;
  EXPECT_FALSE(set.configError.has_value());
  EXPECT_TRUE(set.responseFormats);
  EXPECT_TRUE(set.streamAudio);
  EXPECT_EQ(set.voices, (std::vector<Voice>{{"alloy", "spk-a"}, {"Nova", "spk-n"}}));
  ASSERT_EQ(set.trustedProxies.size(), 2u);
  EXPECT_EQ(set.trustedProxies[0].to_string(), "10.0.0.5");
  EXPECT_EQ(set.trustedProxies[1].to_string(), "::1");
  EXPECT_EQ(set.port, "9000");
  EXPECT_EQ(set.listenAddress, "127.0.0.1");

  for (const char* off : {"0", "false", "off", "no"}) {
    SCOPED_TRACE(off);
    const Settings settings = readVariables(withVendor({{"KESTROVA_RESPONSE_FORMATS", off},
                                                        {"KESTROVA_STREAM_AUDIO", off}}))
                                  .settings;
    EXPECT_FALSE(settings.configError.has_value());
    EXPECT_FALSE(settings.responseFormats);
    EXPECT_FALSE(settings.streamAudio);
  }
}

TEST(Reading, TheFirstWrongSettingEndsItsGroupAndTheGroupsAfterIt) {
  const std::string formatsError =
      "KESTROVA_RESPONSE_FORMATS must be 1, true, on or yes (or 0, false, off, no)";
  const std::string streamError =
      "KESTROVA_STREAM_AUDIO must be 1, true, on or yes (or 0, false, off, no)";
  // Every group set to a usable value but the one that each case breaks.
  const Variables usable = {{"KESTROVA_REDIS_PREFIX", "blue:"},
                            {"KESTROVA_IO_THREADS", "4"},
                            {"KESTROVA_VOICES", "alloy=spk-a"},
                            {"KESTROVA_RESPONSE_FORMATS", "on"},
                            {"KESTROVA_STREAM_AUDIO", "on"},
                            {"TRUSTED_PROXIES", "10.0.0.5"},
                            {"PORT", "9000"}};
  struct Broken {
    const char* name;
    Variables variables;  // over `usable`
    bool vendor = false;  // whether each group up to its own was taken
    bool fleet = false;
    bool voices = false;
    bool formats = false;
    bool stream = false;
    std::string error;  // empty: none
  };
  const std::vector<Broken> cases = {
      {"nothing wrong", withVendor(), true, true, true, true, true, ""},
      {"vendor",
       {{"BYTEDANCE_TTS_API_KEY", "k"}},
       false,
       false,
       false,
       false,
       false,
       "缺少必需的环境变量: [BYTEDANCE_TTS_RESOURCE_ID BYTEDANCE_TTS_SPEAKER]"},
      // IO_THREADS and the prefix were usable, yet none of the fleet group is taken.
      {"fleet", withVendor({{"KESTROVA_RATE_LIMIT", "0"}}), true, false, false, false, false,
       "KESTROVA_RATE_LIMIT must be an integer from 1 to 1000000"},
      {"voices", withVendor({{"KESTROVA_VOICES", "alloy"}}), true, true, false, false, false,
       "KESTROVA_VOICES must be name=speaker pairs separated by commas; entry 1: no '='"},
      {"formats", withVendor({{"KESTROVA_RESPONSE_FORMATS", "mp3"}}), true, true, true, false,
       false, formatsError},
      {"formats in capitals", withVendor({{"KESTROVA_RESPONSE_FORMATS", "ON"}}), true, true, true,
       false, false, formatsError},
      {"stream", withVendor({{"KESTROVA_STREAM_AUDIO", "sse"}}), true, true, true, true, false,
       streamError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Variables variables = c.variables;
    variables.insert(usable.begin(), usable.end());
    const Settings settings = readVariables(variables).settings;
    if (c.error.empty()) {
      EXPECT_FALSE(settings.configError.has_value()) << settings.configError->message;
    } else {
      ASSERT_TRUE(settings.configError.has_value());
      EXPECT_EQ(settings.configError->message, c.error);
    }
    EXPECT_EQ(settings.tts.url, c.vendor ? kTestVendorURL : "");
    EXPECT_EQ(settings.tts.speaker, c.vendor ? "speaker-1" : "");
    EXPECT_EQ(settings.ioThreads, c.fleet ? 4 : 1);
    EXPECT_EQ(settings.fleet.prefix, c.fleet ? "blue:" : "kestrova:");
    EXPECT_EQ(settings.voices.size(), c.voices ? 1u : 0u);
    EXPECT_EQ(settings.responseFormats, c.formats);
    EXPECT_EQ(settings.streamAudio, c.stream);
    // Never ended by a configuration error: the service still listens where it was told, and
    // still knows its proxies, to answer that it cannot speak.
    ASSERT_EQ(settings.trustedProxies.size(), 1u);
    EXPECT_EQ(settings.port, "9000");
  }
}

TEST(Reading, LogsNothingItself) {
  std::vector<std::string> lines;
  logger::set_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  const Reading reading = readVariables({{"BYTEDANCE_TTS_TIMEOUT", "abc"}},
                                        {kTestVendorURL, {{NoticeKind::warning, "from the URL"}}});
  logger::set_sink({});
  EXPECT_GE(reading.notices.size(), 3u);
  EXPECT_EQ(lines, std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrova::config
