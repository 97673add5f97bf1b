// synthesis() against the vendor simulator over real TLS on loopback, and the speech rate
// table and request body it sends, in-process.
#include "backend/synthesis.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "backend/http_client.h"
#include "tests/backend/log_capture.h"
#include "tests/backend/sim_helpers.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::backend {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::VendorSim;
using kestrova::testing::VendorSimOptions;
using testing::globMatch;
using testing::isWholeWav;
using testing::LogCapture;

const char* const kSentenceLog = "Received sentence info (sequence #): *";
const char* const kUsageLog = "TTS synthesis completed, usage: &{TextWords:#}";

ByteDanceTTSConfig configFor(const VendorSim& sim, Duration timeout = 20s) {
  return {sim.options().api_key, sim.options().resource_id, sim.options().speaker, sim.url(),
          timeout};
}

// The client and pools a service would give its syntheses, trusting the simulator's CA.
struct Vendor {
  Vendor() { client.setCaFile(VendorSim::ca_file()); }
  SynthesisResources parts() { return {&client, &pools}; }
  HttpClient client;
  StreamPools pools;
};

class SynthesisTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vendor_ = new Vendor();
    sim_ = new VendorSim(VendorSimOptions{.speech = "tone"});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    delete vendor_;
    vendor_ = nullptr;
  }

  static VendorSim& sim() { return *sim_; }

  // The audio of the plain stream for `text`, against which variants are compared.
  static std::string plainAudio(const std::string& text) {
    const auto result = synthesis(parts(), configFor(sim()), text, 1.0);
    EXPECT_TRUE(result.ok()) << result.error().message;
    return result.ok() ? result.value().audio.joined() : std::string();
  }

  static SynthesisResources parts() { return vendor_->parts(); }

  inline static VendorSim* sim_ = nullptr;
  inline static Vendor* vendor_ = nullptr;
};

struct StreamCase {
  const char* name;
  std::string text;
  std::string error;                  // pattern of the error text; empty: success
  std::vector<std::string> logs;      // log line patterns in order; "{error}": the error
  std::vector<std::string> optional;  // patterns of lines that may come as well, anywhere
  bool samePlainAudio = false;        // the audio equals that of the plain stream for "Hello"
};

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

TEST(SynthesisRequestBody, AsksForWordTimesOnlyWhenTold) {
  const struct {
    CaptionRequest captions;
    const char* audioParams;
  } cases[] = {
      {CaptionRequest::none, R"({"format":"pcm","sample_rate":24000,"speech_rate":0})"},
      {CaptionRequest::timestamp,
       R"({"enable_timestamp":true,"format":"pcm","sample_rate":24000,"speech_rate":0})"},
      {CaptionRequest::subtitle,
       R"({"enable_subtitle":true,"format":"pcm","sample_rate":24000,"speech_rate":0})"},
  };
  const json::Object options{{"silence_duration", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.captions));
    const std::string body =
        synthesisRequestBody("s", "Hi", 0, "pcm", VendorAdditions{&options, {}}, c.captions);
    EXPECT_EQ(body, std::string(R"({"namespace":"BidirectionalTTS","req_params":{"additions":)"
                                R"("{\"silence_duration\":10}","audio_params":)") +
                        c.audioParams + R"(,"speaker":"s","text":"Hi"},"user":{"uid":"uid"}})");
  }
}

TEST(SynthesisRequestBody, CarriesAdditionsAsAStringOnlyWhenThereIsSomethingToSend) {
  const std::string plain = synthesisRequestBody("s", "Hi", 0);
  const json::Object none;
  const json::Object options{
      {"z", json::Object{{"b", 1}, {"a", json::Array{json::Value("<&>"), json::Value(nullptr)}}}},
      {"context_texts", json::Array{json::Value("the operator's")}},
      {"cache_config", json::Object{{"use_cache", true}}},
  };
  struct Case {
    const char* name;
    VendorAdditions additions;
    std::string text;  // of req_params.additions; empty: no member at all
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"an empty object", {&none, {}}, ""},
      {"a style alone",
       {nullptr, "Calm & <slow>"},
       R"({"context_texts":["Calm \u0026 \u003cslow\u003e"]})"},
      {"the operator's alone",
       {&options, {}},
       R"({"cache_config":{"use_cache":true},"context_texts":["the operator's"],)"
       R"("z":{"a":["\u003c\u0026\u003e",null],"b":1}})"},
      {"the request's style wins",
       {&options, "mine"},
       R"({"cache_config":{"use_cache":true},"context_texts":["mine"],)"
       R"("z":{"a":["\u003c\u0026\u003e",null],"b":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(additionsText(c.additions), c.text);
    const std::string body = synthesisRequestBody("s", "Hi", 0, "wav", c.additions);
    if (c.text.empty()) {
      EXPECT_EQ(body, plain);
      continue;
    }
    // The object's text as one string member, first of req_params in byte order.
    std::string member;
    json::append_string(member, c.text);
    EXPECT_EQ(body, R"({"namespace":"BidirectionalTTS","req_params":{"additions":)" + member +
                        R"(,"audio_params":{"format":"wav","sample_rate":24000,"speech_rate":0},)"
                        R"("speaker":"s","text":"Hi"},"user":{"uid":"uid"}})");
  }
}

TEST_F(SynthesisTest, StreamScenarios) {
  const std::vector<std::string> normal = {kSentenceLog, kUsageLog};
  // A failure of an exchange the vendor answered names the vendor's id of it, on its own line.
  const std::string kLogIdLog = "TTS vendor log id: sim-*";
  const std::vector<StreamCase> cases = {
      {"plain", "Hello", "", {}, normal, true},
      {"small chunks", "[sim:ok chunk=100]Hello", "", {}, normal, true},
      {"crlf line ends", "[sim:crlf]Hello", "", {}, normal, true},
      {"blank, carriage-return-only and null lines",
       "[sim:blank_lines]Hello",
       "",
       {},
       normal,
       true},
      {"no end record", "[sim:no_end]Hello", "", {}, {kSentenceLog}, true},
      {"records after the end are ignored", "[sim:after_end]Hello", "", {}, normal, true},
      {"end record with data and null usage",
       "[sim:end_variants usage=null]Hello",
       "",
       {},
       {kSentenceLog},
       true},
      {"end record without usage",
       "[sim:end_variants usage=absent]Hello",
       "",
       {},
       {kSentenceLog},
       true},
      {"end record with usage",
       "[sim:end_variants usage=12]Hello",
       "",
       {"TTS synthesis completed, usage: &{TextWords:12}"},
       {kSentenceLog},
       true},
      {"data and sentence in one record", "[sim:data_and_sentence]Hello", "", {}, {kUsageLog}},
      {"longest line accepted", "[sim:long_line bytes=1048575]Hello", "", {}, normal, true},
      {"line one byte too long",
       "[sim:long_line bytes=1048576]Hello",
       "line too long: *",
       {"read stream fail: {error}", kLogIdLog},
       {}},
      {"failure record after audio",
       "[sim:fail_after_audio]Hello",
       "TTS service error: simulated failure",
       {"TTS service error: code=55000001, message=simulated failure", kLogIdLog},
       {kSentenceLog}},
      {"failure record with its message",
       "[sim:fail_after_audio message=quota_exceeded]Hello",
       "TTS service error: quota_exceeded",
       {"TTS service error: code=55000001, message=quota_exceeded", kLogIdLog},
       {kSentenceLog}},
      {"data without padding",
       "[sim:bad_base64 variant=nopad]Hello",
       "illegal base64 data at input byte #",
       {"base64 decode fail: {error}", kLogIdLog},
       {kSentenceLog}},
      {"url-safe data",
       "[sim:bad_base64 variant=urlsafe]Hello",
       "illegal base64 data at input byte #",
       {"base64 decode fail: {error}", kLogIdLog},
       {kSentenceLog}},
      {"only an end record", "[sim:no_audio]Hello", "no audio data received", {kLogIdLog}, {kUsageLog}},
      {"empty body", "[sim:empty]Hello", "no audio data received", {kLogIdLog}, {}},
      {"status 500",
       "[sim:status code=500]Hello",
       "TTS service error: status 500",
       {"TTS service error: status=500, body=simulated status 500", kLogIdLog},
       {}},
      {"status 201 is no success",
       "[sim:status code=201]Hello",
       "TTS service error: status 201",
       {"TTS service error: status=201, body=simulated status 201", kLogIdLog},
       {}},
      {"redirects are not followed",
       "[sim:status code=302]Hello",
       "TTS service error: status 302",
       {"TTS service error: status=302, body=simulated status 302", kLogIdLog},
       {}},
      {"connection cut mid-body",
       "[sim:abrupt_close]Hello",
       "reading the response to POST https://*",
       {"read stream fail: {error}", kLogIdLog},
       {kSentenceLog}},
  };
  const std::string plain = plainAudio("Hello");
  ASSERT_TRUE(isWholeWav(plain)) << "plain audio of " << plain.size() << " bytes";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto result = synthesis(parts(), configFor(sim()), c.text, 1.0);
    std::string error;
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_TRUE(isWholeWav(result.value().audio.joined()));
      if (c.samePlainAudio) {
        EXPECT_TRUE(result.value().audio.joined() == plain);
      }
    } else {
      ASSERT_FALSE(result.ok());
      error = result.error().message;
      EXPECT_TRUE(globMatch(error, c.error)) << error;
    }
    std::vector<std::string> seen;
    for (const auto& message : logs.messages()) {
      const bool optional = std::any_of(c.optional.begin(), c.optional.end(),
                                        [&](const auto& r) { return globMatch(message, r); });
      if (!optional) seen.push_back(message);
    }
    ASSERT_EQ(seen.size(), c.logs.size()) << ::testing::PrintToString(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const std::string& pattern = c.logs[i];
      const auto at = pattern.find("{error}");
      if (at == std::string::npos) {
        EXPECT_TRUE(globMatch(seen[i], pattern)) << seen[i];
      } else {
        EXPECT_EQ(seen[i], pattern.substr(0, at) + error + pattern.substr(at + 7));
      }
    }
  }
}

TEST_F(SynthesisTest, UndecodableLinesAreLoggedOneByOneAndSkipped) {
  for (const bool withAudio : {true, false}) {
    SCOPED_TRACE(withAudio ? "audio=1" : "audio=0");
    LogCapture logs;
    const std::string text =
        withAudio ? "[sim:undecodable audio=1]Hello" : "[sim:undecodable audio=0]Hello";
    const auto result = synthesis(parts(), configFor(sim()), text, 1.0);
    if (withAudio) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_TRUE(isWholeWav(result.value().audio.joined()));
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message, "no audio data received");
    }
    int failures = 0;
    bool numericEventSeen = false;
    for (const auto& message : logs.messages()) {
      if (message.rfind("unmarshal chunk fail: ", 0) != 0) continue;
      ++failures;
      const auto split = message.find(", line: ");
      ASSERT_NE(split, std::string::npos) << message;
      EXPECT_GT(split, std::string("unmarshal chunk fail: ").size()) << "no decoder error";
      if (message.find("\"event\":352", split) != std::string::npos) numericEventSeen = true;
    }
    // A line that is not JSON, at least two lines of the pretty-printed record, the record
    // with a numeric event.
    EXPECT_GE(failures, 4);
    EXPECT_TRUE(numericEventSeen);
  }
}

TEST_F(SynthesisTest, SendsTheExactBodyAndFiveHeadersOnce) {
  const auto before = sim().requests().size();
  const auto first = synthesis(parts(), configFor(sim()), "Hello", 0.75);
  ASSERT_TRUE(first.ok()) << first.error().message;
  const auto second = synthesis(parts(), configFor(sim()), "Hello", 0.75);
  ASSERT_TRUE(second.ok()) << second.error().message;
  const auto requests = sim().requests();
  ASSERT_EQ(requests.size(), before + 2);

  const std::string body =
      R"({"namespace":"BidirectionalTTS","req_params":{"audio_params":{"format":"wav",)"
      R"("sample_rate":24000,"speech_rate":-25},"speaker":"test-speaker","text":"Hello"},)"
      R"("user":{"uid":"uid"}})";
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& request = requests[before + i];
    const auto& result = i == 0 ? first.value() : second.value();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v3/tts/unidirectional");
    EXPECT_EQ(request.body, body);
    const std::pair<const char*, std::string> headers[] = {
        {"Content-Type", "application/json"},   {"Connection", "keep-alive"},
        {"X-Api-Resource-Id", "test-resource"}, {"X-Api-Request-Id", result.reqId},
        {"X-Api-Key", "test-api-key"},          {"Content-Length", std::to_string(body.size())},
    };
    for (const auto& [name, value] : headers) {
      EXPECT_EQ(request.header_count(name), 1u) << name;
      EXPECT_EQ(request.header(name).value_or("<none>"), value) << name;
    }
    for (const char* absent : {"Expect", "Transfer-Encoding", "Accept-Encoding", "Cookie",
                               "Proxy-Connection", "Authorization"}) {
      EXPECT_EQ(request.header_count(absent), 0u) << absent;
    }
    EXPECT_TRUE(testing::isUUIDv4(result.reqId)) << result.reqId;
  }
  EXPECT_NE(first.value().reqId, second.value().reqId);
}

// What the request asks for reaches the body; whether the vendor then answers is not at issue.
TEST_F(SynthesisTest, BodyCarriesTheRequestsCaptions) {
  const struct {
    CaptionRequest captions;
    const char* member;  // first of audio_params; empty: none
  } cases[] = {
      {CaptionRequest::none, ""},
      {CaptionRequest::timestamp, R"("enable_timestamp":true,)"},
      {CaptionRequest::subtitle, R"("enable_subtitle":true,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    LogCapture logs;
    SynthesisRequest request;
    request.text = "Hello";
    request.captions = c.captions;
    static_cast<void>(synthesis(parts(), configFor(sim()), request));
    const auto requests = sim().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().body,
              std::string(R"({"namespace":"BidirectionalTTS","req_params":{"audio_params":{)") +
                  c.member +
                  R"("format":"wav","sample_rate":24000,"speech_rate":0},"speaker":"test-speaker",)"
                  R"("text":"Hello"},"user":{"uid":"uid"}})");
  }
}

TEST_F(SynthesisTest, BodyCarriesSpeechRateAndEscapedText) {
  const struct {
    std::string text;
    double speed;
    std::string fragment;
  } cases[] = {
      {"a", 0.25, R"("speech_rate":-50})"},
      {"a", 0.5, R"("speech_rate":-50})"},
      {"a", 0.8, R"("speech_rate":-19})"},
      {"a", 1.0, R"("speech_rate":0})"},
      {"a", 1.15, R"("speech_rate":14})"},
      {"a", 1.2, R"("speech_rate":19})"},
      {"a", 2.0, R"("speech_rate":100})"},
      {"a", 4.0, R"("speech_rate":100})"},
      {"Tom & <Jerry>", 1.0, R"("text":"Tom \u0026 \u003cJerry\u003e")"},
      {"caf\xc3\xa9 \xe2\x80\xa8", 1.0, "\"text\":\"caf\xc3\xa9 \\u2028\""},
  };
  for (const auto& c : cases) {
    const auto result = synthesis(parts(), configFor(sim()), c.text, c.speed);
    ASSERT_TRUE(result.ok()) << c.text << ": " << result.error().message;
    const auto requests = sim().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().body.find(c.fragment), std::string::npos)
        << c.speed << " " << requests.back().body;
  }
}

TEST_F(SynthesisTest, WrongApiKeyIsAServiceError) {
  LogCapture logs;
  ByteDanceTTSConfig config = configFor(sim());
  config.apiKey = "not-the-key";
  const auto result = synthesis(parts(), config, "Hello", 1.0);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "TTS service error: status 401");
  const auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("TTS service error: status=401, body=", 0), 0u) << messages[0];
}

TEST_F(SynthesisTest, JoinedAudioPastItsBoundFailsWithItsOwnError) {
  // 64 records of 64 KiB: 4 MiB of audio, against bounds around it.
  const std::string text = "[sim:perf chunks=64 size=65536]Hello";
  constexpr std::size_t kSent = 64 * 65536;
  for (const std::size_t bound : {kSent - 1, std::size_t{1} << 20, std::size_t{0}}) {
    SCOPED_TRACE(bound);
    LogCapture logs;
    ByteDanceTTSConfig config = configFor(sim());
    config.maxAudioBytes = bound;
    const auto result = synthesis(parts(), config, text, 1.0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::too_large);
    EXPECT_EQ(result.error().message, "audio larger than " + std::to_string(bound) + " bytes");
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "audio too large: more than " + std::to_string(bound) + " bytes");
    EXPECT_EQ(messages[1].rfind("TTS vendor log id: sim-", 0), 0u) << messages[1];
  }
  ByteDanceTTSConfig config = configFor(sim());
  config.maxAudioBytes = kSent;  // exactly at the bound is still delivered
  const auto result = synthesis(parts(), config, text, 1.0);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().audio.size(), kSent);
  EXPECT_EQ(ByteDanceTTSConfig{}.maxAudioBytes, kMaxAudioBytes);
}

TEST_F(SynthesisTest, AFailedAnswersBodyIsLoggedUpToItsCap) {
  const std::string prefix = "TTS service error: status=503, body=";
  struct Case {
    std::size_t bytes;
    bool cut;
  };
  for (const Case c : {Case{kMaxErrorBody - 1, false}, Case{kMaxErrorBody, false},
                       Case{kMaxErrorBody + 1, true}, Case{16 << 20, true}}) {
    SCOPED_TRACE(c.bytes);
    LogCapture logs;
    const auto result =
        synthesis(parts(), configFor(sim()),
                  "[sim:status code=503 bytes=" + std::to_string(c.bytes) + "]Hello", 1.0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "TTS service error: status 503");
    EXPECT_EQ(result.error().kind, ErrorKind::upstream_status);
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 2u);  // the answer's body, then the vendor's id of the exchange
    EXPECT_EQ(messages[1].rfind("TTS vendor log id: sim-", 0), 0u) << messages[1];
    const std::string& line = messages[0];
    ASSERT_EQ(line.rfind(prefix + "simulated status 503xxx", 0), 0u) << line.substr(0, 80);
    const std::string body = line.substr(prefix.size());
    if (c.cut) {
      EXPECT_EQ(body, std::string("simulated status 503") +
                          std::string(kMaxErrorBody - 20, 'x') + std::string(kErrorBodyCut));
    } else {
      EXPECT_EQ(body.size(), c.bytes);
      EXPECT_EQ(body.find(kErrorBodyCut), std::string::npos);
    }
  }
  // The connection left unread was closed, not handed to the next call.
  EXPECT_TRUE(synthesis(parts(), configFor(sim()), "Hello", 1.0).ok());
}

TEST_F(SynthesisTest, ZeroOrNegativeTimeoutFailsWithoutTraffic) {
  const auto before = sim().requests().size();
  for (const Duration timeout : {Duration::zero(), Duration(-5s)}) {
    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    const auto result = synthesis(parts(), configFor(sim(), timeout), "Hello", 1.0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"http post fail: " + result.error().message});
    EXPECT_NE(result.error().message.find(format("%v", timeout)), std::string::npos)
        << result.error().message;
  }
  EXPECT_EQ(sim().requests().size(), before);
}

TEST_F(SynthesisTest, DeadlineBeforeHeadersIsAPostFailureAndDuringBodyAReadFailure) {
  const struct {
    const char* text;
    Duration timeout;
    const char* logPrefix;
  } cases[] = {
      {"[sim:header_delay ms=6000]Hello", 300ms, "http post fail: "},
      // Long enough for the headers to arrive first even on a busy machine.
      {"[sim:stall ms=6000]Hello", 1500ms, "read stream fail: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    const auto result = synthesis(parts(), configFor(sim(), c.timeout), c.text, 1.0);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok());
    EXPECT_GE(took, c.timeout - 5ms);  // libcurl's timer may fire a little early
    EXPECT_LT(took, 5000ms) << "the deadline did not end the exchange";
    EXPECT_NE(result.error().message.find("timed out"), std::string::npos)
        << result.error().message;
    const auto messages = logs.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], c.logPrefix + result.error().message);
    // Once the vendor's headers have come, its id of the exchange follows the failure.
    const std::size_t lines = std::string(c.logPrefix) == "read stream fail: " ? 2 : 1;
    ASSERT_EQ(messages.size(), lines) << ::testing::PrintToString(messages);
    if (lines == 2) {
      EXPECT_EQ(messages[1].rfind("TTS vendor log id: sim-", 0), 0u) << messages[1];
    }
  }
}

TEST(SynthesisConnections, ConsecutiveCallsShareOneConnection) {
  Vendor vendor;
  VendorSim sim;  // the simulator's own choice of speech: espeak-ng where it is installed
  for (int i = 0; i < 4; ++i) {
    const auto result = synthesis(vendor.parts(), configFor(sim), "Hello there", 1.0);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_TRUE(isWholeWav(result.value().audio.joined()));
  }
  EXPECT_EQ(sim.connections_accepted(), 1);
  for (const auto& request : sim.requests()) EXPECT_EQ(request.connection, 1);
}

TEST(SynthesisConnections, UnknownCertificateAuthorityFails) {
  Vendor vendor;
  VendorSim sim(VendorSimOptions{.unknown_ca = true, .speech = "tone"});
  LogCapture logs;
  const auto result = synthesis(vendor.parts(), configFor(sim), "Hello", 1.0);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message.find("certificate"), std::string::npos)
      << result.error().message;
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"http post fail: " + result.error().message});
  EXPECT_TRUE(sim.requests().empty());
}

TEST(SynthesisConnections, ProxyVariablesOfTheEnvironmentAreIgnored) {
  Vendor vendor;
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  const std::string deadProxy =
      "http://127.0.0.1:" + std::to_string(kestrova::testing::free_port());
  const char* const names[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) ::setenv(name, deadProxy.c_str(), 1);
  const auto result = synthesis(vendor.parts(), configFor(sim), "Hello", 1.0);
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(sim.requests().size(), 1u);
}

// A request that reached the vendor is never sent again: when the vendor reads it on a pooled
// connection and closes without answering, the call fails at once, as on a fresh connection.
TEST(SynthesisConnections, UnansweredRequestOnAPooledConnectionFailsOnceAsOnAFreshOne) {
  Vendor vendor;
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  for (const std::string close : {"tcp", "notify", "reset"}) {
    SCOPED_TRACE(close);
    const std::string unanswered = "[sim:unanswered close=" + close + "]Hello";
    // No idle connection to this simulator is pooled now (the previous case ended in a
    // failure), so this call goes out on a fresh connection.
    const auto fresh = synthesis(vendor.parts(), configFor(sim), unanswered, 1.0);
    ASSERT_FALSE(fresh.ok());
    ASSERT_TRUE(synthesis(vendor.parts(), configFor(sim), "Hello", 1.0).ok());  // leaves its connection pooled
    const int pooledConnection = sim.requests().back().connection;
    const auto headsBefore = sim.heads();
    const auto requestsBefore = sim.requests().size();

    LogCapture logs;
    const auto result = synthesis(vendor.parts(), configFor(sim), unanswered, 1.0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, fresh.error().message);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"http post fail: " + result.error().message});
    const auto requests = sim.requests();
    EXPECT_EQ(sim.heads(), headsBefore + 1) << "the request was sent again";
    ASSERT_EQ(requests.size(), requestsBefore + 1);
    EXPECT_EQ(requests.back().connection, pooledConnection) << "the pooled connection was not used";
  }
}

// A pooled connection that the vendor closed while it sat idle is not used: the call goes out
// once, on a new connection, and succeeds.
TEST(SynthesisConnections, PooledConnectionClosedWhileIdleIsReplacedUnnoticed) {
  Vendor vendor;
  VendorSim sim(VendorSimOptions{.speech = "tone", .keepalive_ms = 200});
  ASSERT_TRUE(synthesis(vendor.parts(), configFor(sim), "Hello", 1.0).ok());
  ASSERT_TRUE(testing::eventually(
      [&] { return sim.process().stderr_text().find("idle for 200 ms") != std::string::npos; },
      10s));
  const auto result = synthesis(vendor.parts(), configFor(sim), "Hello again", 1.0);
  ASSERT_TRUE(result.ok()) << result.error().message;
  const auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests.back().connection, 2);
  EXPECT_EQ(requests.back().header("X-Api-Request-Id"), result.value().reqId);
  EXPECT_EQ(sim.heads(), 2);
}

TEST(SynthesisConnections, TenCallsAtOnceAllComplete) {
  Vendor vendor;
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  constexpr int kCalls = 10;
  std::vector<std::optional<Result<SynthesisResult>>> results(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      results[i] = synthesis(vendor.parts(), configFor(sim), "[sim:hold]Call " + std::to_string(i), 1.0);
    });
  }
  const bool allHeld = testing::eventually([&] { return sim.held() == kCalls; }, 15s);
  sim.release_held();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(allHeld) << "held: " << sim.held();

  std::set<std::string> ids;
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value() && r->ok()) << (r && !r->ok() ? r->error().message : "no result");
    EXPECT_TRUE(isWholeWav(r->value().audio.joined()));
    ids.insert(r->value().reqId);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  std::set<std::string> sent;
  for (const auto& request : sim.requests())
    sent.insert(request.header("X-Api-Request-Id").value_or(""));
  EXPECT_EQ(sent, ids);
}

}  // namespace
}  // namespace kestrova::backend
