// The vendor's expressive controls end to end, through a whole service in the test process and
// the real simulator: a request's "instructions" as the vendor's style context, the operator's
// KESTROVA_VENDOR_ADDITIONS merged with it, OpenAI's voice objects, and what the simulator
// recorded and spoke for each.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/speech/speech_posts.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

namespace bj = boost::json;

// The tone voice speaks 1440 samples a character, half as many again in a style.
constexpr std::size_t kWavHeader = 44;

// Turns a WAV reply's size into a count of 16-bit samples, two bytes each. A reply of 14444 bytes
// gives (14444 - 44) / 2 = 7200. A body shorter than the header counts as 0, because the unsigned
// subtraction would otherwise wrap to a huge number.
std::size_t samples_of(const HttpReply& reply) {
  return reply.body.size() < kWavHeader ? 0 : (reply.body.size() - kWavHeader) / 2;
}

// A speech body with "instructions" given as this JSON text (none: absent) and a voice.
std::string body_with(const std::optional<std::string>& instructions,
                      const std::string& voice = R"("alloy")") {
  // The voice is pasted in as JSON text, so a string must bring its own quotes, as the default
  // does; this also lets a test pass an object, an array or a malformed voice.
  std::string body = R"({"model":"gpt-4o-mini-tts","input":"Hello","voice":)" + voice;
  if (instructions) body += R"(,"instructions":)" + *instructions;
  return body + "}";
}

// What the simulator last recorded, or nothing when it recorded no new request.
std::optional<RecordedRequest> newest_after(VendorSim& sim, std::size_t before) {
  auto requests = sim.requests();
  // Exactly one new request is accepted: none, or more than one, gives nothing. The caller must
  // take the count just before it posts, since the simulator's list keeps growing.
  if (requests.size() != before + 1) return std::nullopt;
  return requests.back();
}

std::string repeated(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// One simulator serves every test of the suite, while each test starts its own service against its
// port with the settings it needs. Recorded requests therefore pile up across tests, and checks
// compare with a count taken beforehand rather than with fixed totals.
class Style : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    VendorSimOptions options;
    // With the tone voice the length of a reply follows from its text, so a test can tell from the
    // sample count alone whether a style was applied.
    options.speech = "tone";
    options.more_speakers = {"spk-nova"};
    // The static pointer takes over ownership here, and TearDownTestSuite deletes it.
    sim_ = start_sim_for_server(std::move(options)).release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static Process::Environment environment(
      std::initializer_list<std::pair<const char*, std::string>> more) {
    auto env = simulator_environment();
    // Assignment replaces a value the simulator's environment already holds under that name, where
    // emplace would keep the old one.
    for (const auto& [name, value] : more) env[name] = value;
    return env;
  }
  static inline VendorSim* sim_ = nullptr;
};

TEST_F(Style, InstructionsReachTheVendorAsItsStyleContextOrAreRefused) {
  InProcessService server(sim_->port(), environment({{"KESTROVA_INSTRUCTIONS", "1"}}));
  const std::string cjk = "用开心的语气说";
  // The space after \x80 matters: a hex escape takes in every hex digit that follows, so the "c"
  // of "cheerful" directly behind it would become part of the escape.
  const std::string emoji = "\xF0\x9F\x98\x80 cheerful";  // U+1F600 then ASCII
  // The status and the context choose the checks: a status other than 200 expects the error code
  // and no vendor request, 200 without a context expects no additions at all, and 200 with one
  // expects exactly that text.
  struct Case {
    const char* name;
    std::optional<std::string> instructions;  // JSON text of the member
    std::optional<std::string> context;       // the context_texts item the vendor gets
    int status;
    std::string code;  // of a refusal
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt, 200, ""},
      {"null", "null", std::nullopt, 200, ""},
      {"empty", R"("")", std::nullopt, 200, ""},
      {"ascii", R"("Speak in a cheerful and positive tone.")",
       "Speak in a cheerful and positive tone.", 200, ""},
      {"escaped html", R"("Say <b> & \"quote\"")", "Say <b> & \"quote\"", 200, ""},
      {"cjk", "\"" + cjk + "\"", cjk, 200, ""},
      {"emoji", "\"" + emoji + "\"", emoji, 200, ""},
      // Counted in code points: 4096 four-byte characters are 16384 bytes and still allowed.
      {"4096 emoji", "\"" + repeated("\xF0\x9F\x98\x80", 4096) + "\"",
       repeated("\xF0\x9F\x98\x80", 4096), 200, ""},
      {"4097 characters", "\"" + repeated("a", 4097) + "\"", std::nullopt, 400,
       "string_above_max_length"},
      {"a number", "42", std::nullopt, 400, "invalid_type"},
      {"an object", R"({"tone":"cheerful"})", std::nullopt, 400, "invalid_type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since every accepted case adds a request to the list.
    const std::size_t before = sim_->requests().size();
    const HttpReply reply = post_speech_body(server.port(), body_with(c.instructions));
    ASSERT_EQ(reply.status, c.status) << reply.body;
    const auto recorded = newest_after(*sim_, before);
    if (c.status != 200) {
      EXPECT_FALSE(recorded) << "a refused request reached the vendor";
      const bj::value error = bj::parse(reply.body).at("error");
      EXPECT_EQ(error.at("type").as_string(), "invalid_request_error");
      EXPECT_EQ(error.at("code").as_string(), c.code);
      // The message must also name the limit, so that a caller learns how much to cut.
      if (c.code == "string_above_max_length") {
        EXPECT_NE(std::string(error.at("message").as_string()).find("4096"), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(recorded);
    if (!c.context) {
      EXPECT_FALSE(recorded->additions) << recorded->body;
      // The raw body is searched too, so even an empty or null additions member would fail.
      EXPECT_EQ(recorded->body.find("additions"), std::string::npos) << recorded->body;
      continue;
    }
    ASSERT_TRUE(recorded->additions) << recorded->body;
    // The additions travel as a JSON string inside the JSON body, hence a second parse. Comparing
    // parsed values ignores escaping, so "<b>" matches however it was written.
    const bj::value additions = bj::parse(*recorded->additions);
    EXPECT_EQ(additions,
              bj::parse(R"({"context_texts":[)" + bj::serialize(bj::value(*c.context)) + "]}"));
  }
}

TEST_F(Style, TheStyleIsHeardAndWithoutTheSettingInstructionsAreIgnored) {
  InProcessService plain(sim_->port(), environment({}));
  const std::string styled_body = body_with(R"("Speak slowly and warmly.")");
  // Without the setting the vendor gets today's request, whatever "instructions" holds.
  for (const std::string& body : {styled_body, body_with("42")}) {
    const std::size_t before = sim_->requests().size();
    const HttpReply reply = post_speech_body(plain.port(), body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto recorded = newest_after(*sim_, before);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->body.find("additions"), std::string::npos) << recorded->body;
    // "Hello" has 5 characters, so the unstyled reply holds 5 * 1440 = 7200 samples.
    EXPECT_EQ(samples_of(reply), 5u * 1440);
  }
  InProcessService styled(sim_->port(), environment({{"KESTROVA_INSTRUCTIONS", "on"}}));
  const HttpReply reply = post_speech_body(styled.port(), styled_body);
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The same text in a style: 7200 * 3 / 2 = 10800 samples.
  EXPECT_EQ(samples_of(reply), 5u * 1440 * 3 / 2) << "the simulator speaks a style slower";
}

TEST_F(Style, TheOperatorsAdditionsAreMergedWithTheRequestsStyle) {
  // The keys are deliberately out of byte order, at the top level and inside cache_config, so the
  // comparison below shows that they get sorted.
  const std::string operator_object =
      R"({"silence_duration":300,"cache_config":{"use_cache":true,"text_type":1},)"
      R"("context_texts":["from the operator"],"x_note":"a<b>&c","disable_markdown_filter":true})";
  InProcessService server(sim_->port(),
                          environment({{"KESTROVA_INSTRUCTIONS", "1"},
                                       {"KESTROVA_VENDOR_ADDITIONS", operator_object}}));
  struct Case {
    const char* name;
    std::optional<std::string> instructions;
    std::string context;  // the one item of context_texts
  };
  const std::vector<Case> cases = {
      {"the operator's alone", std::nullopt, "from the operator"},
      {"the request's wins", R"("from the request")", "from the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sim_->requests().size();
    const HttpReply reply = post_speech_body(server.port(), body_with(c.instructions));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto recorded = newest_after(*sim_, before);
    ASSERT_TRUE(recorded);
    // The string itself: keys in byte order at every level, compact, <, > and & escaped.
    const std::string expected =
        R"({"cache_config":{"text_type":1,"use_cache":true},"context_texts":[")" + c.context +
        R"("],"disable_markdown_filter":true,"silence_duration":300,)"
        R"("x_note":"a\u003cb\u003e\u0026c"})";
    const bj::value body = bj::parse(recorded->body);
    EXPECT_EQ(body.at("req_params").at("additions"), bj::value(expected)) << recorded->body;
    ASSERT_TRUE(recorded->additions);
    EXPECT_EQ(bj::parse(*recorded->additions), bj::parse(expected));
  }
}

TEST_F(Style, AMalformedOperatorObjectIsTheConfigurationError) {
  InProcessService server(sim_->port(),
                          environment({{"KESTROVA_VENDOR_ADDITIONS", R"({"a":1,})"}}));
  // The byte is counted from 0: in {"a":1,} seven bytes come before the closing brace, so it is
  // byte 7.
  const std::string error =
      "KESTROVA_VENDOR_ADDITIONS must be a JSON object: at byte 7: invalid character '}' "
      "looking for beginning of object key string";
  // A bad setting doesn't stop the service from starting: it logs the error, then answers both
  // health checks and speech requests with 503.
  EXPECT_TRUE(server.wait_log("警告: 配置初始化失败: " + error)) << server.log();
  EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 503);
  const std::size_t before = sim_->requests().size();
  const HttpReply reply = post_speech_body(server.port(), speech_body("Hello"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("TTS service configuration error: " + error), std::string::npos)
      << reply.body;
  // The refusal comes before any vendor call, so the count stays as it was.
  EXPECT_EQ(sim_->requests().size(), before);
}

TEST_F(Style, AVoiceObjectIsItsIdWithVoicesAndMalformedWithout) {
  InProcessService mapped(sim_->port(), environment({{"KESTROVA_VOICES", "nova=spk-nova"}}));
  InProcessService unmapped(sim_->port(), environment({}));
  struct Case {
    const char* name;
    // Both services talk to the same simulator, so one table and one request count cover them.
    InProcessService* server;
    std::string voice;    // JSON text
    std::string speaker;  // reached; empty: refused with 400 Invalid JSON
  };
  const std::vector<Case> cases = {
      {"mapped", &mapped, R"({"id":"nova"})", "spk-nova"},
      {"other members ignored", &mapped, R"({"name":"x","id":"NOVA","extra":[1]})", "spk-nova"},
      {"unmapped id", &mapped, R"({"id":"voice_1234"})", "test-speaker"},
      {"no id", &mapped, R"({"name":"nova"})", ""},
      {"null id", &mapped, R"({"id":null})", ""},
      {"id a number", &mapped, R"({"id":7})", ""},
      {"a voice array", &mapped, R"(["nova"])", ""},
      {"without voices", &unmapped, R"({"id":"nova"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sim_->requests().size();
    const HttpReply reply = post_speech_body(c.server->port(), body_with(std::nullopt, c.voice));
    const auto recorded = newest_after(*sim_, before);
    if (c.speaker.empty()) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, "Invalid JSON\n");
      EXPECT_FALSE(recorded);
      continue;
    }
    EXPECT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(recorded);
    EXPECT_EQ(bj::parse(recorded->body).at("req_params").at("speaker").as_string(), c.speaker);
  }
}

}  // namespace
}  // namespace kestrova::testing
