// KESTROVA_RESPONSE_FORMATS end to end: each response_format through a whole service in the
// test process against the real simulator, what was asked of the vendor, and what ffprobe and
// ffmpeg make of the reply.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/speech/speech_posts.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/wav_readers.h"

namespace kestrova::testing {
namespace {

constexpr const char* kInput = "Hello there";
// The simulator's tone: 60 ms for each character at 24000 Hz.
constexpr long long kToneSamples = 11 * 1440;

std::string vendor_format_of(const RecordedRequest& request) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(request.body, m, std::regex(R"re("format":"([^"]*)")re")))
      << request.body;
  return m.empty() ? std::string() : m[1].str();
}

std::string body_for(const std::optional<std::string>& format) {
  std::string body = std::string(R"({"model":"tts-1","input":")") + kInput + "\"";
  if (format) body += R"(,"response_format":")" + *format + "\"";
  return body + "}";
}

class Formats : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = start_sim_for_server().release();
    auto env = simulator_environment();
    env["KESTROVA_RESPONSE_FORMATS"] = "1";
    server_ = new InProcessService(sim_->port(), env);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete sim_;
  }
  static inline VendorSim* sim_ = nullptr;
  static inline InProcessService* server_ = nullptr;
};

TEST_F(Formats, EachFormatIsAskedOfTheVendorAndDecodesToTheSpeech) {
  struct Case {
    std::optional<std::string> requested;
    std::string vendor;
    std::string content_type;
    std::string codec;
    int rate;
    // How much longer than the samples ffprobe may find the file: MP3 counts LAME's encoder
    // delay (1105 samples) and the padding of the last frame (under 576), Ogg Opus up to a
    // 20 ms frame; the lossless formats nothing.
    long long container_slack;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "mp3", "audio/mpeg", "mp3", 24000, 1105 + 576},
      {"mp3", "mp3", "audio/mpeg", "mp3", 24000, 1105 + 576},
      {"opus", "ogg_opus", "audio/ogg", "opus", 48000, 480},
      {"pcm", "pcm", "audio/pcm", "pcm_s16le", 24000, 0},
      {"wav", "pcm", "audio/wav", "pcm_s16le", 24000, 0},
      {"flac", "pcm", "audio/flac", "flac", 24000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.value_or("(absent)"));
    const std::size_t before = sim_->requests().size();
    const HttpReply reply = post_speech_body(server_->port(), body_for(c.requested));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), c.content_type);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
    const auto requests = sim_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(vendor_format_of(requests.back()), c.vendor);

    std::string why;
    const auto reading = read_with_ffmpeg(reply.body, c.content_type == "audio/pcm", why);
    ASSERT_TRUE(reading) << why;
    EXPECT_EQ(reading->codec, c.codec);
    EXPECT_EQ(reading->rate, c.rate);
    EXPECT_EQ(reading->channels, 1);
    // Decoded as players decode (MP3's delay and padding and Opus's pre-skip trimmed), the
    // reply is the simulator's speech to the sample.
    EXPECT_EQ(reading->decoded_samples, kToneSamples);
    const double seconds = static_cast<double>(kToneSamples) / 24000.0;
    EXPECT_GE(reading->seconds, seconds - 1e-6);
    EXPECT_LE(reading->seconds, seconds + static_cast<double>(c.container_slack) / 24000.0 + 1e-6);
  }
}

TEST_F(Formats, AFormatTheServiceCannotMakeIsRefusedWithoutCallingTheVendor) {
  for (const std::string format : {"aac", "MP3", "ogg_opus", "wav;x", " mp3"}) {
    SCOPED_TRACE(format);
    const std::size_t before = sim_->requests().size();
    const HttpReply reply = post_speech_body(server_->port(), body_for(format));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_NE(reply.body.find(R"("type":"invalid_request_error")"), std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find("Supported formats: mp3, opus, pcm, wav, flac."), std::string::npos)
        << reply.body;
    EXPECT_EQ(sim_->requests().size(), before);
  }
}

TEST(FormatsSetting, AValueThatIsNeitherYesNorNoIsAConfigurationError) {
  auto env = simulator_environment();
  env["KESTROVA_RESPONSE_FORMATS"] = "mp3";
  // No vendor: a service with a configuration error never calls it.
  InProcessService server(0, env);
  EXPECT_TRUE(
      server.wait_log("警告: 配置初始化失败: KESTROVA_RESPONSE_FORMATS must be 1, true, on "
                      "or yes (or 0, false, off, no)"))
      << server.log();
  EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 503);
  EXPECT_EQ(post_speech_body(server.port(), body_for("mp3")).status, 503);
}

}  // namespace
}  // namespace kestrova::testing
