// KESTROVA_VOICES as the parser reads it: the lists it takes, the error that names the first
// unusable entry, and the look-up of a voice whatever its case.
#include "config/voices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/config/environments.h"

namespace kestrova::config {
namespace {

// Entries "v1=s1,v2=s2,…" up to `count`.
std::string numberedVoices(std::size_t count) {
  std::string list;
  for (std::size_t i = 1; i <= count; ++i) {
    list += (i > 1 ? "," : "") + ("v" + std::to_string(i)) + "=s" + std::to_string(i);
  }
  return list;
}

TEST(VoiceList, TakesTrimmedPairsUpToItsLimits) {
  struct Accepted {
    std::string setting;
    std::vector<Voice> voices;
  };
  const std::vector<Accepted> cases = {
      {"alloy=spk-alloy", {{"alloy", "spk-alloy"}}},
      {" alloy = spk-alloy ,\tNova=spk:nova.2_x ",
       {{"alloy", "spk-alloy"}, {"Nova", "spk:nova.2_x"}}},
      {std::string(kMaxVoiceNameBytes, 'n') + "=" + std::string(kMaxSpeakerBytes, 's'),
       {{std::string(kMaxVoiceNameBytes, 'n'), std::string(kMaxSpeakerBytes, 's')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto parsed = parseVoices(c.setting);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed.value(), c.voices);
  }
  const auto most = parseVoices(numberedVoices(kMaxVoices));
  ASSERT_TRUE(most.ok()) << most.error().message;
  EXPECT_EQ(most.value().size(), kMaxVoices);
}

TEST(VoiceList, AMalformedListIsAnErrorNamingItsEntry) {
  struct Refused {
    std::string setting;
    std::string problem;
  };
  const std::vector<Refused> cases = {
      {"", "entry 1: no '='"},
      {"alloy", "entry 1: no '='"},
      {"alloy=a,nova", "entry 2: no '='"},
      {"=spk", "entry 1: empty name"},
      {"alloy=", "entry 1: empty speaker"},
      {"alloy=a,", "entry 2: no '='"},
      {"alloy=a,,nova=b", "entry 2: no '='"},
      {"alloy=a, =b", "entry 2: empty name"},
      {"alloy=a,ALLOY=b", "entry 2: name \"ALLOY\" given twice"},
      {"al loy=a", "entry 1: name may hold only letters, digits, '.', '_' and '-'"},
      {"al:loy=a", "entry 1: name may hold only letters, digits, '.', '_' and '-'"},
      {"alloy=a\"b", "entry 1: speaker may hold only letters, digits, '.', '_', '-' and ':'"},
      {"alloy=a=b", "entry 1: speaker may hold only letters, digits, '.', '_', '-' and ':'"},
      {std::string(65, 'n') + "=a", "entry 1: name longer than 64 characters"},
      {"a=" + std::string(129, 's'), "entry 1: speaker longer than 128 characters"},
      {numberedVoices(kMaxVoices + 1), "entry 65: more than 64 voices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string error =
        "KESTROVA_VOICES must be name=speaker pairs separated by commas; " + c.problem;
    const auto parsed = parseVoices(c.setting);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, error);
    // The same error is the configuration's, unless the setting is empty, which is unset.
    const Settings settings = readVariables(withVendor({{"KESTROVA_VOICES", c.setting}})).settings;
    if (c.setting.empty()) {
      EXPECT_FALSE(settings.configError.has_value());
    } else {
      ASSERT_TRUE(settings.configError.has_value());
      EXPECT_EQ(settings.configError->message, error);
    }
    EXPECT_TRUE(settings.voices.empty());
  }
}

TEST(VoiceList, FindsAVoiceWhateverItsCase) {
  const auto parsed = parseVoices("alloy=spk-alloy,Nova=spk-nova");
  ASSERT_TRUE(parsed.ok());
  const std::vector<Voice>& voices = parsed.value();
  struct Lookup {
    const char* name;
    const char* speaker;  // null: no such voice
  };
  const Lookup cases[] = {{"alloy", "spk-alloy"}, {"ALLOY", "spk-alloy"}, {"nova", "spk-nova"},
                          {"NoVa", "spk-nova"},   {"echo", nullptr},      {"spk-nova", nullptr},
                          {"", nullptr},          {"allo", nullptr},      {"alloyx", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Voice* found = findVoice(voices, c.name);
    if (c.speaker == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->speaker, c.speaker);
    }
  }
}

}  // namespace
}  // namespace kestrova::config
