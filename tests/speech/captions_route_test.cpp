// Word times end to end, through a whole service in the test process and the real simulator:
// caption events among a stream's deltas in both of the vendor's layouts, the captioned route
// in each cue format, times that agree with the audio as soxi reads it, and nothing of it
// while KESTROVA_CAPTIONS is unset.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/base64.h"
#include "tests/speech/sse_events.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/wav_readers.h"

namespace kestrova::testing {
namespace {

namespace bj = boost::json;

constexpr const char* kCaptioned = "/v1/audio/captioned_speech";
const std::string kText = "Hello there. How are you today?";
const std::vector<std::string> kWords = {"Hello", "there.", "How", "are", "you", "today?"};

std::string body_for(const std::string& input, const std::string& more = "") {
  bj::object body{{"model", "tts-1"}, {"input", input}};
  std::string text = bj::serialize(body);
  if (!more.empty()) text.insert(text.size() - 1, "," + more);
  return text;
}

HttpReply post(int port, const char* path, const std::string& body) {
  return http_request(port, "POST", path, {}, body);
}

class Captions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    VendorSimOptions options;
    options.speech = "tone";
    sim_ = start_sim_for_server(std::move(options)).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static Process::Environment environment(const std::string& captions) {
    auto env = simulator_environment();
    if (!captions.empty()) env["KESTROVA_CAPTIONS"] = captions;
    return env;
  }
  // The vendor body of the request the simulator recorded last.
  static std::string last_vendor_body() {
    const auto requests = sim_->requests();
    return requests.empty() ? std::string() : requests.back().body;
  }
  static inline VendorSim* sim_ = nullptr;
};

// The words of the caption events of a stream, and how many deltas came before each event.
struct CaptionOrder {
  std::vector<std::string> words;
  std::vector<std::size_t> deltasBefore;
  std::size_t deltas = 0;
  bool doneLast = false;
};

CaptionOrder caption_order(const std::vector<Event>& events) {
  CaptionOrder order;
  for (const Event& e : events) {
    if (e.type == "speech.audio.delta") ++order.deltas;
    if (e.type != "speech.caption") continue;
    order.deltasBefore.push_back(order.deltas);
    for (const auto& w : e.fields.at("words").as_array()) {
      order.words.emplace_back(w.at("word").as_string());
      const double start = w.at("start").to_number<double>();
      const double end = w.at("end").to_number<double>();
      EXPECT_GE(start, 0);
      EXPECT_GE(end, start);
    }
  }
  order.doneLast = !events.empty() && events.back().type == "speech.audio.done";
  return order;
}

TEST_F(Captions, StreamsCarryACaptionEventPerSentenceAfterItsAudioInEitherLayout) {
  struct Layout {
    const char* setting;
    const char* asked;  // what the vendor body then holds
  };
  std::vector<CaptionOrder> orders;
  for (const Layout& layout : {Layout{"timestamp", R"("enable_timestamp":true)"},
                               Layout{"subtitle", R"("enable_subtitle":true)"}}) {
    SCOPED_TRACE(layout.setting);
    InProcessService server(sim_->port(), environment(layout.setting));
    const HttpReply reply =
        post(server.port(), "/v1/audio/speech", body_for(kText, R"("stream_format":"sse")"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string vendor = last_vendor_body();
    EXPECT_NE(vendor.find(layout.asked), std::string::npos) << vendor;
    const CaptionOrder order = caption_order(events_of(reply.body));
    EXPECT_EQ(order.words, kWords);
    ASSERT_EQ(order.deltasBefore.size(), 2u);
    EXPECT_GE(order.deltasBefore[0], 1u);  // after the audio that precedes it
    EXPECT_TRUE(order.doneLast);
    orders.push_back(order);

    // A whole reply uses no word times, so it does not ask for them.
    ASSERT_EQ(post(server.port(), "/v1/audio/speech", body_for(kText)).status, 200);
    EXPECT_EQ(last_vendor_body().find("enable_"), std::string::npos);
  }
  // The 2.0 layout sends a sentence's times after audio of the next one.
  EXPECT_GT(orders[1].deltasBefore[0], orders[0].deltasBefore[0]);
  EXPECT_EQ(orders[1].deltas, orders[0].deltas);
}

TEST_F(Captions, TheCaptionedRouteAnswersTheAudioWithTimesThatFitItAndItsCues) {
  InProcessService server(sim_->port(), environment("timestamp"));
  struct Case {
    std::string more;             // members added to the body
    std::optional<std::string> cueHead;  // how "captions" starts; none: absent
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {R"("caption_format":"vtt")", "WEBVTT\n\n00:00:00.000 --> "},
      {R"("caption_format":"srt")", "1\n00:00:00,000 --> "},
      {R"("caption_format":null,"stream_format":"sse")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more);
    const HttpReply reply = post(server.port(), kCaptioned, body_for(kText, c.more));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
    EXPECT_FALSE(reply.header("X-Captions"));
    EXPECT_TRUE(reply.header("X-Request-Id"));
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "*");
    const bj::value v = bj::parse(reply.body);
    EXPECT_EQ(v.at("audio_format").as_string(), "wav");
    const auto audio = backend::base64Decode(std::string(v.at("audio").as_string()));
    ASSERT_TRUE(audio.ok());
    std::string why;
    const auto wav = read_with_soxi(audio.value(), why);
    ASSERT_TRUE(wav) << why;

    std::vector<std::string> words;
    double last = 0;
    for (const auto& t : v.at("timestamps").as_array()) {
      words.emplace_back(t.at("word").as_string());
      const double start = t.at("start_time").to_number<double>();
      const double end = t.at("end_time").to_number<double>();
      EXPECT_GE(start, last);
      EXPECT_GE(end, start);
      last = end;
    }
    EXPECT_EQ(words, kWords);
    // The words are spread over the audio the vendor sent: they end where it ends.
    EXPECT_LE(last, wav->seconds + 0.001);
    EXPECT_GT(last, wav->seconds * 0.9);
    const auto& sentences = v.at("sentences").as_array();
    ASSERT_EQ(sentences.size(), 2u);
    EXPECT_EQ(sentences[0].at("text").as_string(), "Hello there.");
    EXPECT_EQ(sentences[1].at("end_time").to_number<double>(), last);

    const bj::value* cues = v.as_object().if_contains("captions");
    EXPECT_EQ(cues != nullptr, c.cueHead.has_value());
    if (cues != nullptr && c.cueHead) {
      EXPECT_EQ(std::string(cues->as_string()).substr(0, c.cueHead->size()), *c.cueHead);
    }
  }
}

TEST_F(Captions, TheCaptionedRouteRefusesWhatItCannotAnswerAndSaysWhenTimesAreMissing) {
  InProcessService server(sim_->port(), environment("subtitle"));
  struct Case {
    std::string more;
    std::string named;  // in the message
  };
  for (const Case& c : {Case{R"("caption_format":"ass")", "'ass'"},
                        Case{R"("caption_format":7)", "'7'"}}) {
    SCOPED_TRACE(c.more);
    const std::size_t before = sim_->requests().size();
    const HttpReply reply = post(server.port(), kCaptioned, body_for(kText, c.more));
    ASSERT_EQ(reply.status, 400);
    const bj::value error = bj::parse(reply.body).at("error");
    EXPECT_EQ(error.at("code").as_string(), "unsupported_caption_format");
    EXPECT_EQ(error.at("type").as_string(), "invalid_request_error");
    const std::string message(error.at("message").as_string());
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    EXPECT_NE(message.find("vtt, srt"), std::string::npos) << message;
    EXPECT_EQ(sim_->requests().size(), before);
  }
  // The speech route reads the same member as before: not its business.
  EXPECT_EQ(post(server.port(), "/v1/audio/speech", body_for("x", R"("caption_format":7)")).status,
            200);
  // A vendor answer without sentence records: still the audio, with empty lists.
  const HttpReply bare = post(server.port(), kCaptioned, body_for("[sim:end_variants] hi"));
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_EQ(bare.header("X-Captions").value_or(""), "none");
  EXPECT_EQ(bare.header("Access-Control-Expose-Headers").value_or(""), "X-Request-Id, X-Captions");
  const bj::value v = bj::parse(bare.body);
  EXPECT_TRUE(v.at("timestamps").as_array().empty());
  EXPECT_TRUE(v.at("sentences").as_array().empty());
  EXPECT_FALSE(v.at("audio").as_string().empty());
  // Admission is the speech route's: an empty input is its 400.
  EXPECT_EQ(post(server.port(), kCaptioned, body_for("")).status, 400);
  EXPECT_EQ(http_request(server.port(), "GET", kCaptioned).status, 405);
}

TEST_F(Captions, TheFormatsSettingChoosesTheCaptionedAudioAndAFlacStreamCarriesNoCaption) {
  auto env = environment("timestamp");
  env["KESTROVA_RESPONSE_FORMATS"] = "1";
  InProcessService server(sim_->port(), env);
  const HttpReply mp3 =
      post(server.port(), kCaptioned, body_for(kText, R"("response_format":"mp3")"));
  ASSERT_EQ(mp3.status, 200) << mp3.body;
  const bj::value v = bj::parse(mp3.body);
  EXPECT_EQ(v.at("audio_format").as_string(), "mp3");
  EXPECT_EQ(v.at("timestamps").as_array().size(), kWords.size());
  const auto audio = backend::base64Decode(std::string(v.at("audio").as_string()));
  ASSERT_TRUE(audio.ok());
  // An MPEG audio frame's sync word: eleven bits set.
  ASSERT_GE(audio.value().size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(audio.value()[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(audio.value()[1]) & 0xE0, 0xE0);

  const HttpReply flac = post(server.port(), "/v1/audio/speech",
                              body_for(kText, R"("stream_format":"sse","response_format":"flac")"));
  ASSERT_EQ(flac.status, 200);
  EXPECT_EQ(flac.body.find("speech.caption"), std::string::npos);
  EXPECT_EQ(last_vendor_body().find("enable_"), std::string::npos) << last_vendor_body();
}

// The build whose replies may hold 2 MiB a client: 1.5 MiB of audio fits, its base64 beside it
// does not, so the captioned reply is the busy one while the plain reply is served.
TEST_F(Captions, TheCaptionedJsonIsChargedToTheReplyBudget) {
  auto env = environment("timestamp");
  env["KESTROVA_METRICS"] = "1";
  TtsServer server(env, ServerBuild::SmallBudgets);
  const std::string text = "[sim:perf chunks=24 size=65536] x";
  EXPECT_EQ(post(server.port(), "/v1/audio/speech", body_for(text)).status, 200);
  const HttpReply captioned = post(server.port(), kCaptioned, body_for(text));
  EXPECT_EQ(captioned.status, 503) << captioned.body.substr(0, 200);
  EXPECT_NE(captioned.body.find("max_concurrent_requests"), std::string::npos);
  EXPECT_TRUE(server.wait_log("captioned reply over the reply budget: no room for "));
  const std::string page = http_request(server.port(), "GET", "/metrics").body;
  EXPECT_NE(page.find("kestrova_synthesis_failures_total{cause=\"over_budget\"} 1\n"),
            std::string::npos)
      << page;
  // What it held is given back: the same plain reply is served again.
  EXPECT_EQ(post(server.port(), "/v1/audio/speech", body_for(text)).status, 200);
}

TEST_F(Captions, UnsetTheRouteIsUnknownAndStreamsAndVendorRequestsAreAsBefore) {
  InProcessService server(sim_->port(), environment(""));
  EXPECT_EQ(post(server.port(), kCaptioned, body_for(kText)).status, 404);
  const HttpReply reply =
      post(server.port(), "/v1/audio/speech", body_for(kText, R"("stream_format":"sse")"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.find("speech.caption"), std::string::npos);
  EXPECT_EQ(last_vendor_body().find("enable_"), std::string::npos) << last_vendor_body();
  // Without /metrics a whole reply asks for no usage figures, as before.
  ASSERT_EQ(post(server.port(), "/v1/audio/speech", body_for(kText)).status, 200);
  const auto requests = sim_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_FALSE(requests.back().header("X-Control-Require-Usage-Tokens-Return"));
}

}  // namespace
}  // namespace kestrova::testing
