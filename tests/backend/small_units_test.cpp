// Speech rate, request body and request identifiers.
#include <gtest/gtest.h>

#include <set>

#include "backend/synthesis.h"
#include "backend/uuid.h"

namespace kestrova::backend {
namespace {

TEST(SpeechRate, FollowsTheSpeedTable) {
  const struct {
    double speed;
    int rate;
  } cases[] = {
      {0.25, -50}, {0.5, -50}, {0.51, -49}, {0.75, -25}, {0.8, -19},
      {0.9, -9},   {1.0, 0},   {1.1, 10},   {1.15, 14},  {1.2, 19},
      {1.5, 50},   {1.9, 89},  {1.99, 99},  {2.0, 100},  {4.0, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(speechRate(c.speed), c.rate) << c.speed;
}

TEST(SynthesisRequestBody, IsCompactSortedAndEscaped) {
  EXPECT_EQ(synthesisRequestBody("test-speaker", "Hello", -25),
            R"({"namespace":"BidirectionalTTS","req_params":{"audio_params":{"format":"wav",)"
            R"("sample_rate":24000,"speech_rate":-25},"speaker":"test-speaker","text":"Hello"},)"
            R"("user":{"uid":"uid"}})");
  const std::string body = synthesisRequestBody("s", "a<b>&c \"q\"\n", 0);
  EXPECT_NE(body.find(R"("text":"a\u003cb\u003e\u0026c \"q\"\n")"), std::string::npos) << body;
  EXPECT_NE(body.back(), '\n');
}

TEST(NewUUIDv4, GivesDistinctLowerCaseVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto id = newUUIDv4();
    ASSERT_TRUE(id.ok()) << id.error().message;
    const std::string& text = id.value();
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(text[at], '-') << text;
      } else {
        ASSERT_TRUE((text[at] >= '0' && text[at] <= '9') || (text[at] >= 'a' && text[at] <= 'f'))
            << text;
      }
    }
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace kestrova::backend
