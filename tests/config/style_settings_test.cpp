// The style settings: KESTROVA_INSTRUCTIONS, and KESTROVA_VENDOR_ADDITIONS kept as the operator
// wrote it or refused, with the position of the fault, as the configuration error.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "tests/config/environments.h"

namespace kestrova::config {
namespace {

TEST(StyleSettings, AreOffAndEmptyUnlessSet) {
  const Settings unset = readVariables(withVendor()).settings;
  EXPECT_FALSE(unset.configError.has_value());
  EXPECT_FALSE(unset.instructions);
  EXPECT_TRUE(unset.vendorAdditions.empty());

  const Settings set = readVariables(withVendor({
                                         {"KESTROVA_INSTRUCTIONS", "yes"},
                                         {"KESTROVA_VENDOR_ADDITIONS",
                                          R"( {"z_unknown":{"b":[1,2.5,null],"a":"x"},)"
                                          R"( "explicit_language":"zh-cn","big":1e300} )"},
                                     }))
                           .settings;
  ASSERT_FALSE(set.configError.has_value()) << set.configError->message;
  EXPECT_TRUE(set.instructions);
  // Unknown keys kept, every level in byte order, numbers as they read.
  EXPECT_EQ(json::write(set.vendorAdditions),
            R"({"big":1e+300,"explicit_language":"zh-cn","z_unknown":{"a":"x","b":[1,2.5,null]}})");
}

TEST(StyleSettings, AMalformedValueIsTheConfigurationErrorAndNamesTheFault) {
  const std::string object = "KESTROVA_VENDOR_ADDITIONS must be a JSON object";
  struct Case {
    const char* name;
    std::string additions;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cut short", R"({"silence_duration":)",
       object + ": at byte 20: unexpected end of JSON input"},
      {"a stray comma", R"({"a":1,,"b":2})",
       object + ": at byte 7: invalid character ',' looking for beginning of object key string"},
      {"text after the object", R"({"a":1} x)",
       object + ": at byte 8: invalid character 'x' after top-level value"},
      {"an array", R"([{"a":1}])", object + ", got an array"},
      {"a string", R"("{\"a\":1}")", object + ", got a string"},
      {"too deep", std::string(65, '[') + std::string(65, ']'),
       object + ": at byte 64: nesting too deep"},
      {"over 16 KiB", R"({"pad":")" + std::string(16384, 'x') + R"("})",
       object + " of at most 16384 bytes, got 16394 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading reading = readVariables(withVendor({{"KESTROVA_VENDOR_ADDITIONS", c.additions}}));
    ASSERT_TRUE(reading.settings.configError.has_value());
    EXPECT_EQ(reading.settings.configError->message, c.error);
    EXPECT_TRUE(reading.settings.vendorAdditions.empty());
    // The usual failure line, which main logs.
    bool logged = false;
    for (const Notice& notice : reading.notices) {
      logged = logged || notice.text == "警告: 配置初始化失败: " + c.error;
    }
    EXPECT_TRUE(logged);
  }
  const Settings badSwitch =
      readVariables(withVendor({{"KESTROVA_INSTRUCTIONS", "please"}})).settings;
  ASSERT_TRUE(badSwitch.configError.has_value());
  EXPECT_EQ(badSwitch.configError->message,
            "KESTROVA_INSTRUCTIONS must be 1, true, on or yes (or 0, false, off, no)");
}

TEST(CaptionSettings, NameTheVendorsOptionOrAreTheConfigurationError) {
  struct Case {
    const char* value;
    std::optional<Captions> captions;  // nullopt: the configuration error
  };
  const std::vector<Case> cases = {
      {"timestamp", Captions::timestamp},
      {"subtitle", Captions::subtitle},
      {"Subtitle", std::nullopt},
      {"1", std::nullopt},
      {"", Captions::off},  // empty is unset, as for every setting
  };
  EXPECT_EQ(readVariables(withVendor()).settings.captions, Captions::off);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Settings set = readVariables(withVendor({{"KESTROVA_CAPTIONS", c.value}})).settings;
    if (c.captions) {
      EXPECT_FALSE(set.configError.has_value());
      EXPECT_EQ(set.captions, *c.captions);
    } else {
      ASSERT_TRUE(set.configError.has_value());
      EXPECT_EQ(set.configError->message, "KESTROVA_CAPTIONS must be timestamp or subtitle");
    }
  }
}

}  // namespace
}  // namespace kestrova::config
