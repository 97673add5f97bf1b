// KESTROVA_VOICES end to end: which speaker reaches the simulator for each requested voice,
// the configuration errors of malformed lists, and the discovery routes it brings.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/speech/speech_posts.h"
#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

// The simulator for the servers of this test, with speakers beside its own.
std::unique_ptr<VendorSim> sim_with_speakers(std::vector<std::string> more_speakers) {
  // With the "tone" speech each speaker is heard at its own pitch, so a test can tell speakers
  // apart by the reply audio as well as by the recorded request.
  VendorSimOptions options;
  options.speech = "tone";
  options.more_speakers = std::move(more_speakers);
  return start_sim_for_server(std::move(options));
}

// Takes the speaker from the JSON the server sent to the simulator, by pattern and not by parsing:
// it needs the compact form without a space after the colon, and stops at the next quote. A miss
// fails the test and gives an empty string, so the caller's comparison fails as well.
std::string speaker_of(const RecordedRequest& request) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(request.body, m, std::regex(R"re("speaker":"([^"]*)")re")))
      << request.body;
  return m.empty() ? std::string() : m[1].str();
}

// An absent voice leaves the field out, while an empty one sends "voice":"", and the two are
// separate cases below. The text is pasted in unescaped, so a voice must hold no quote or
// backslash.
std::string with_voice(const std::optional<std::string>& voice) {
  std::string body = R"({"model":"tts-1","input":"Hello")";
  if (voice) body += R"(,"voice":")" + *voice + "\"";
  return body + "}";
}

TEST(Voices, OnlyANamedVoiceReachesItsSpeakerWhateverItsCase) {
  auto sim = sim_with_speakers({"spk-alloy", "spk-nova"});
  auto env = simulator_environment();
  // The uneven spacing and the capital N are part of the test: both entries must still be read,
  // and requests for "nova" must find the second.
  env["KESTROVA_VOICES"] = "alloy=spk-alloy, Nova = spk-nova";
  TtsServer server(env);
  // The newline in the searched text ends the number, so a count such as 20 would not match.
  EXPECT_TRUE(server.wait_log("Voices: 2\n")) << server.log();

  struct Case {
    std::optional<std::string> voice;
    std::string speaker;
  };
  const std::vector<Case> cases = {
      {"alloy", "spk-alloy"},       {"nova", "spk-nova"},      // configured as "Nova"
      {"ALLOY", "spk-alloy"},       {"echo", "test-speaker"},  // not named by the operator
      {"spk-nova", "test-speaker"},  // a speaker is not reachable by its own id
      {"", "test-speaker"},         {std::nullopt, "test-speaker"},
  };
  // The simulator speaks each of its speakers at its own pitch: the audio shows who spoke.
  std::map<std::string, std::string> audio_of;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice.value_or("(absent)"));
    // Counting before each request shows that every case causes exactly one vendor request, and
    // that the last record belongs to this case.
    const std::size_t before = sim->requests().size();
    const HttpReply reply = post_speech_body(server.port(), with_voice(c.voice));
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto requests = sim->requests();
    // This must stop the test on a mismatch, since back() on an empty list is undefined.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(speaker_of(requests.back()), c.speaker);
    // The first reply of each speaker is kept, and emplace leaves it in place for later ones.
    // "alloy" stores the audio of spk-alloy, and "ALLOY" then finds it and must match it byte for
    // byte.
    const auto [known, fresh] = audio_of.emplace(c.speaker, reply.body);
    if (!fresh) {
      EXPECT_TRUE(known->second == reply.body) << "another voice for " << c.speaker;
    }
  }
  // Seven cases come down to three speakers. Stopping here on another count keeps the lookups
  // below from adding empty entries for a missing speaker.
  ASSERT_EQ(audio_of.size(), 3u);
  EXPECT_NE(audio_of["spk-alloy"], audio_of["test-speaker"]);
  EXPECT_NE(audio_of["spk-nova"], audio_of["test-speaker"]);
  EXPECT_NE(audio_of["spk-alloy"], audio_of["spk-nova"]);
}

TEST(Voices, WithoutTheSettingEveryVoiceGetsTheConfiguredSpeakerAndNoLineIsAdded) {
  // The simulator has a speaker called "alloy", so a server that passed the voice name straight on
  // would be caught by the speaker check below.
  auto sim = sim_with_speakers({"alloy"});
  TtsServer server(simulator_environment());
  for (const std::string voice : {"alloy", "nova"}) {
    const HttpReply reply = post_speech_body(server.port(), with_voice(voice));
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  const auto requests = sim->requests();
  // Without a fixed count the loop over the requests would pass on an empty list.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(speaker_of(request), "test-speaker");
  // The wait comes before the zero count, so that the count is taken on a log that already holds
  // the speaker line and not on an empty one.
  EXPECT_TRUE(server.wait_log("Speaker: test-speaker\n"));
  EXPECT_EQ(server.log_count("Voices:"), 0u);
}

TEST(Voices, AMalformedListIsAConfigurationError) {
  struct Case {
    std::string setting;
    std::string problem;
  };
  // Every way a list can be wrong is a case of the reader's own test (tests/config); here the
  // server shows one of them, and one whose problem text needs escaping in the JSON reply.
  const std::vector<Case> cases = {
      {"alloy", "entry 1: no '='"},
      {"alloy=a,ALLOY=b", "entry 2: name \"ALLOY\" given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto env = simulator_environment();
    env["KESTROVA_VOICES"] = c.setting;
    TtsServer server(env);
    // One text serves both checks: the log carries it as it stands, the reply carries it escaped
    // for JSON.
    const std::string error =
        "KESTROVA_VOICES must be name=speaker pairs separated by commas; " + c.problem;
    EXPECT_TRUE(server.wait_log("警告: 配置初始化失败: " + error)) << server.log();
    // A bad list does not end the process: it keeps answering, with 503 for health and speech
    // alike.
    EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 503);
    const HttpReply reply = post_speech_body(server.port(), speech_body("Hello"));
    EXPECT_EQ(reply.status, 503);
    // Only $ is special in the replacement text, so the backslash is inserted literally: name
    // "ALLOY" becomes name \"ALLOY\". The first case has no quotes and passes through unchanged.
    const std::string in_json = std::regex_replace(error, std::regex("\""), "\\\"");
    EXPECT_NE(reply.body.find("TTS service configuration error: " + in_json), std::string::npos)
        << reply.body;
    // Without a usable list there are no voices to list.
    EXPECT_EQ(http_request(server.port(), "GET", "/v1/audio/voices").status, 404);
  }
}

TEST(Voices, DiscoveryRoutesExistWithTheSettingAndNeedNoCallerKey) {
  // The replies are compared as whole strings, so key order, spacing and the configured spelling
  // "Nova" all count. The speaker ids do not appear.
  const std::string voices =
      R"({"voices":[{"id":"alloy","name":"alloy"},{"id":"Nova","name":"Nova"}]})";
  const std::string audio_models =
      R"({"models":[{"id":"tts-1"},{"id":"tts-1-hd"},{"id":"gpt-4o-mini-tts"}]})";
  const auto model = [](const std::string& id) {
    return R"({"created":1700000000,"id":")" + id + R"(","object":"model","owned_by":"kestrova"})";
  };
  const std::string models = R"({"data":[)" + model("tts-1") + "," + model("tts-1-hd") + "," +
                             model("gpt-4o-mini-tts") + R"(],"object":"list"})";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/v1/audio/voices", voices}, {"/v1/audio/models", audio_models}, {"/v1/models", models}};

  struct Case {
    std::string name;
    bool voices_set;
    std::string caller_keys;  // OPENAI_TTS_API_KEY
    std::vector<std::string> request_headers;
  };
  const std::vector<Case> cases = {
      {"unset", false, "", {}},
      {"unset, keys", false, "good-key", {"Authorization: Bearer good-key"}},
      {"set", true, "", {}},
      {"set, keys, no key sent", true, "good-key", {}},
      {"set, keys, wrong key", true, "good-key", {"Authorization: Bearer wrong-key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = simulator_environment();
    if (c.voices_set) env["KESTROVA_VOICES"] = "alloy=spk-a,Nova=spk-n";
    // An empty value leaves the variable out of the environment altogether.
    if (!c.caller_keys.empty()) env["OPENAI_TTS_API_KEY"] = c.caller_keys;
    TtsServer server(env);
    for (const auto& [path, document] : routes) {
      SCOPED_TRACE(path);
      const HttpReply reply = http_request(server.port(), "GET", path, c.request_headers);
      // The 404 is expected even with the good key, which shows that the route is absent and not
      // merely refused.
      if (!c.voices_set) {
        EXPECT_EQ(reply.status, 404);
        continue;
      }
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(reply.header("Content-Type"), "application/json");
      EXPECT_EQ(reply.body, document);
      // The client's port differs on each connection, so the searched text ends at the colon
      // before it.
      EXPECT_TRUE(server.wait_log("GET " + path + " 127.0.0.1:")) << server.log();
      // A browser's preflight before a GET that carries a key.
      const HttpReply preflight = http_request(server.port(), "OPTIONS", path);
      EXPECT_EQ(preflight.status, 200);
      // A browser sends the key in the real GET only if the preflight reply names Authorization
      // here.
      EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    }
  }
}

}  // namespace
}  // namespace kestrova::testing
