// POST /v1/audio/speech end to end: a whole service in the test process against the bundled
// simulator, over real TLS. Covers the order of the pipeline, the replies of each stage, what reaches
// the vendor, and the rate and concurrency limits.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/sim_exchange.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"
#include "tests/support/wav_readers.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// One MiB, 1024 * 1024 bytes: the largest body the endpoint takes.
// BodyLimitWithLengthChunkedAndContinue sends exactly this many bytes and one more.
constexpr std::size_t kLimit = 1048576;

// Headers are given without their line ends, which are added here. Content-Length is always
// written from the body's size, so a test that needs chunked framing or a 100-continue exchange
// has to write its own request text.
std::string speech_request(const std::string& body, const std::vector<std::string>& headers = {}) {
  std::string request = "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return request;
}

HttpReply post(int port, const std::string& body, const std::vector<std::string>& headers = {},
               const std::string& host = "127.0.0.1") {
  RawConnection c(port, host);
  EXPECT_TRUE(c.send(speech_request(body, headers)));
  auto reply = c.read_reply(30s);
  if (!reply) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  return *reply;
}

// The input is pasted in without JSON escaping, so it must hold no bare quote or backslash.
// `extra` brings its own leading comma: input_body("x", R"(,"speed":4.0)") gives
// {"model":"tts-1","input":"x","speed":4.0}.
std::string input_body(const std::string& input, const std::string& extra = "") {
  return R"({"model":"tts-1","input":")" + input + "\"" + extra + "}";
}

// The audio of one stream fetched straight from the simulator and decoded by the test's own
// reader, independent of the service's stream decoding.
std::string audio_from_simulator(VendorSim& sim, const std::string& text) {
  // This is one more request to the same simulator, so a test that also looks at the recorded
  // requests takes its copy before calling. The text needs the headers=once tag for the joined
  // pieces to form a single WAV file.
  const sim::Exchange answer = sim::send(sim.port(), sim::valid_request(text));
  EXPECT_EQ(answer.status, 200);
  return sim::joined_audio(sim::split_lines(answer.body));
}

// The pattern allows a minus sign, since slow speech has a negative rate. A body without the field
// returns 0, which is also a valid rate; the failed expectation is what tells the two apart.
int speech_rate_of(const RecordedRequest& request) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(request.body, m, std::regex(R"("speech_rate":(-?\d+))")));
  return m.empty() ? 0 : std::stoi(m[1].str());
}

// Starts the simulator before each test, and leaves the service to the test, which may want an
// environment of its own. start() reads the simulator's port, so it can only run after SetUp.
class SpeechEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { sim_ = start_sim_for_server(); }
  // A second call in one test would destroy the first service and leave the reference returned
  // earlier dangling.
  InProcessService& start(Process::Environment env = simulator_environment()) {
    InProcessOptions options;
    options.environment = std::move(env);
    server_ = std::make_unique<InProcessService>(sim_->port(), std::move(options));
    return *server_;
  }

  // Members are destroyed in reverse order, so the service goes first, while the simulator it
  // talks to still exists.
  std::unique_ptr<VendorSim> sim_;
  std::unique_ptr<InProcessService> server_;
};

TEST_F(SpeechEndpoint, SuccessCarriesTheVendorAudioUnchanged) {
  auto& server = start();
  // A format other than WAV and a named voice change nothing.
  const auto reply =
      post(server.port(), input_body("Hello there", R"(,"voice":"nova","response_format":"mp3")"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "audio/wav");
  EXPECT_EQ(reply.header("Content-Length").value_or(""), std::to_string(reply.body.size()));
  EXPECT_EQ(reply.body.substr(0, 4), "RIFF");
  const auto requests = sim_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The two fallbacks differ on purpose: with the same one, a header absent on both sides would
  // compare equal and pass.
  EXPECT_EQ(reply.header("X-Request-Id").value_or("none"),
            requests[0].header("X-Api-Request-Id").value_or("missing"));
  // The request named the voice "nova", yet the vendor is asked for this speaker.
  EXPECT_NE(requests[0].body.find(R"("speaker":"test-speaker")"), std::string::npos);
  // The simulator sends a header in every record; the reply is the one file of its samples.
  EXPECT_EQ(reply.body, audio_from_simulator(*sim_, "[sim:ok headers=once]Hello there"));
  // Matched only up to the colon, because the client's port that follows differs from one
  // connection to the next.
  EXPECT_TRUE(server.wait_log("POST /v1/audio/speech 127.0.0.1:"));
}

// The vendor's WAV pieces, with a header in every record or with one header, reach the caller
// as one WAV that sox and Python's wave module read to its end: as many samples, and as long,
// as the pieces hold together.
TEST_F(SpeechEndpoint, ReplyIsOneWavThatDecodersReadToTheEnd) {
  auto& server = start();
  const std::string spoken = "Hello there, one WAV";
  const auto pieces = sim::split_lines(
      sim::send(sim_->port(), sim::valid_request("[sim:ok chunk=1000]" + spoken)).body);
  // The reference is built from the simulator's own records, fetched without the service, so the
  // service's joining of the pieces is not checked against itself.
  const std::optional<std::string> samples_of_pieces = sim::wav_of_records(pieces);
  ASSERT_TRUE(samples_of_pieces) << "the simulator no longer sends a header in every record";
  // A 44-byte header, then two bytes for each mono sample: 2044 bytes would be 1000 frames. The
  // check for more than zero keeps an empty recording from passing every comparison below.
  const std::size_t frames = (samples_of_pieces->size() - 44) / 2;
  ASSERT_GT(frames, 0u);

  // The prefix changes only how the simulator cuts the audio and where it puts headers; the spoken
  // text is the same, so all four must give the same file. The odd chunk size lets a cut fall
  // inside a two-byte sample.
  for (const std::string prefix :
       {"[sim:ok chunk=1000]", "[sim:ok chunk=1001]", "", "[sim:ok chunk=1000 headers=once]"}) {
    SCOPED_TRACE(prefix);
    const auto reply = post(server.port(), input_body(prefix + spoken));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Length").value_or(""), std::to_string(reply.body.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary
    // audio.
    EXPECT_TRUE(reply.body == *samples_of_pieces)
        << reply.body.size() << " bytes, the pieces make " << samples_of_pieces->size();
    std::string why;
    const auto sox = read_with_soxi(reply.body, why);
    ASSERT_TRUE(sox) << why;
    EXPECT_EQ(sox->frames, static_cast<long long>(frames));
    // One frame lasts 1/24000 s, about 0.00004 s, so this tolerance spans some 24 frames and the
    // exact check is the frame count above. The tolerance for Python below is finer than a single
    // frame.
    EXPECT_NEAR(sox->seconds, static_cast<double>(frames) / 24000, 1e-3);
    EXPECT_EQ(sox->rate, 24000);
    const auto python = read_with_python_wave(reply.body, why);
    ASSERT_TRUE(python) << why;
    EXPECT_EQ(python->frames, static_cast<long long>(frames));
    EXPECT_NEAR(python->seconds, static_cast<double>(frames) / 24000, 1e-6);
    EXPECT_EQ(python->channels, 1);
  }
}

TEST_F(SpeechEndpoint, SpeedReachesTheVendorAsSpeechRate) {
  auto& server = start();
  // The rates fit (speed - 1) * 100, cut toward zero and held between -50 and 100. 0.75 gives -25;
  // 0.25 would give -75 and stops at -50; 4.0 would give 300 and stops at 100. 1.2 gives 19, not
  // 20, because 1.2 - 1 in double is slightly under 0.2 and the product 19.99... is truncated. A
  // speed that is absent, null, zero or negative means the normal rate, 0.
  const std::pair<std::string, int> cases[] = {{"", 0},
                                               {R"(,"speed":0)", 0},
                                               {R"(,"speed":-2)", 0},
                                               {R"(,"speed":0.1)", -50},
                                               {R"(,"speed":0.25)", -50},
                                               {R"(,"speed":0.75)", -25},
                                               {R"(,"speed":1.2)", 19},
                                               {R"(,"speed":4.0)", 100},
                                               {R"(,"speed":10)", 100},
                                               {R"(,"speed":null)", 0}};
  for (const auto& [extra, rate] : cases) {
    const auto reply = post(server.port(), input_body("speed", extra));
    EXPECT_EQ(reply.status, 200) << extra;
    // The list grows with each case, and post() has waited for the reply, so the last entry
    // belongs to this case.
    const auto requests = sim_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(speech_rate_of(requests.back()), rate) << extra;
  }
}

TEST_F(SpeechEndpoint, PlainTextRefusalsOfTheBodyStages) {
  auto& server = start();
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // A wrong type anywhere, even in an optional field, counts as invalid JSON, while null is taken
  // like an empty object and fails only for its missing input. The nested brackets fill the size
  // limit exactly, so they pass the length check and reach the JSON parser.
  const std::vector<Case> cases = {
      {"", 400, "Invalid JSON"},
      {"[]", 400, "Invalid JSON"},
      {"{}", 400, "Input text is required"},
      {"null", 400, "Input text is required"},
      {R"({"input":5})", 400, "Invalid JSON"},
      {R"({"input":"x","voice":5})", 400, "Invalid JSON"},
      {R"({"input":"x","speed":"1.5"})", 400, "Invalid JSON"},
      {R"({"input":""})", 400, "Input text is required"},
      {input_body(std::string(5001, 'a')), 400, "Input text too long (max 5000 characters)"},
      {std::string(kLimit, '['), 400, "Invalid JSON"},  // deep nesting is refused, not followed
      {input_body("[sim:status code=500] fail"), 500, "TTS synthesis failed"},
  };
  for (const auto& c : cases) {
    // Cut short so that a failure does not print the body of a full MiB.
    SCOPED_TRACE(c.body.substr(0, 60));
    const auto reply = post(server.port(), c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.message + "\n");
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "*");
  }
  // Five thousand characters pass even when they take more bytes; so do upper-case keys, a
  // null voice and an input of spaces only.
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the input is 15000 bytes long; a limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 5000; ++i) chinese += "语";
  for (const auto& body :
       {input_body(chinese), std::string(R"({"INPUT":"x","Voice":null})"), input_body("   ")}) {
    EXPECT_EQ(post(server.port(), body).status, 200) << body.substr(0, 40);
  }
  // The ten bodies refused with 400 must not have reached the vendor; any that did would raise
  // this count.
  EXPECT_EQ(sim_->requests().size(), 4u);  // the 500 and the three above
}

TEST_F(SpeechEndpoint, BodyLimitWithLengthChunkedAndContinue) {
  auto& server = start();
  const std::string head = R"({"input":"limit")";
  // Pads with spaces before the closing brace, where JSON allows them, so the size changes but
  // neither the validity nor the input does. The head is 16 bytes, so a body of 1048576 gets
  // 1048559 spaces and the brace.
  auto body_of = [&](std::size_t size) {
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  const std::string exact = body_of(kLimit);
  const std::string over = body_of(kLimit + 1);
  EXPECT_EQ(post(server.port(), exact).status, 200);
  const auto too_large = post(server.port(), over);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "Request body too large\n");

  // Sends the body with no declared length, so the limit can only be applied to the bytes as they
  // arrive. An exact body goes out as three chunks of 300000 bytes, each headed 493e0 in hex, and
  // one of 148576. No reply gives 0, which matches no expected status.
  auto chunked = [&](const std::string& body) {
    RawConnection c(server.port());
    std::string request =
        "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t pos = 0; pos < body.size(); pos += 300000) {
      const std::string piece = body.substr(pos, 300000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      request += size + piece + "\r\n";
    }
    request += "0\r\n\r\n";
    EXPECT_TRUE(c.send(request));
    auto reply = c.read_reply(30s);
    return reply ? reply->status : 0;
  };
  EXPECT_EQ(chunked(exact), 200);
  EXPECT_EQ(chunked(over), 413);

  {  // 100-continue: the server asks for the body only once the request is admitted
    RawConnection c(server.port());
    ASSERT_TRUE(
        c.send("POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
               "Content-Length: " +
               std::to_string(exact.size()) + "\r\n\r\n"));
    // The body is held back until this reply is read; sent along with the head, it would not show
    // that the server asks for it.
    auto interim = c.read_reply(10s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send(exact));
    auto reply = c.read_reply(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  {  // a declared length over the limit is refused without asking for the body
    RawConnection c(server.port());
    ASSERT_TRUE(
        c.send("POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
               "Content-Length: " +
               std::to_string(over.size()) + "\r\n\r\n"));
    // The first reply must already be the final one: a 100 here would mean the server asked for a
    // body it is bound to refuse.
    auto reply = c.read_reply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
  }
  {  // a malformed chunked body is a failed read
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(
        "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    auto reply = c.read_reply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "Failed to read request body\n");
  }
}

TEST_F(SpeechEndpoint, CallerKeys) {
  auto env = simulator_environment();
  env["OPENAI_TTS_API_KEY"] = "key-one, key-two";
  auto& server = start(env);
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // The scheme is matched with its case and exactly one space after it, while the header's name
  // may have any case and spaces after the key are dropped. key-on and key-one1 catch a comparison
  // that stops at a common prefix. Of two Authorization headers the first decides, whether it is
  // the good one or the bad one.
  const std::vector<Case> cases = {
      {{}, 401},
      {{"Authorization: Bearer"}, 401},
      {{"Authorization: bearer key-one"}, 401},
      {{"Authorization: Basic key-one"}, 401},
      {{"Authorization: Bearer  key-one"}, 401},
      {{"Authorization: Bearer key-on"}, 401},
      {{"Authorization: Bearer key-one1"}, 401},
      {{"Authorization: Bearer wrong", "Authorization: Bearer key-one"}, 401},
      {{"Authorization: Bearer key-one"}, 200},
      {{"Authorization: Bearer key-two   "}, 200},
      {{"authorization: Bearer key-two"}, 200},
      {{"Authorization: Bearer key-one", "Authorization: Bearer wrong"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers[0]);
    const auto reply = post(server.port(), input_body("key"), c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
      EXPECT_EQ(
          reply.body,
          R"({"error":{"code":"invalid_api_key","message":"Invalid API key provided.","type":"invalid_request_error"}})"
          "\n");
    }
  }
  // Also covers the refused key-one1, which contains this text.
  EXPECT_EQ(server.log().find("key-one"), std::string::npos);
}

TEST_F(SpeechEndpoint, OnlyEmptyKeysRefuseEveryone) {
  auto env = simulator_environment();
  // The setting is present but holds no usable key. That must not switch the check off, as tests
  // without the setting show an open endpoint, nor let an empty token match an empty entry.
  env["OPENAI_TTS_API_KEY"] = ",,";
  auto& server = start(env);
  EXPECT_EQ(post(server.port(), input_body("x"), {"Authorization: Bearer "}).status, 401);
  EXPECT_EQ(post(server.port(), input_body("x")).status, 401);
}

TEST_F(SpeechEndpoint, ConfigurationRefusalComesAfterTheKeyAndNeverCounts) {
  auto env = base_environment();
  env["BYTEDANCE_TTS_API_KEY"] = "k";
  env["OPENAI_TTS_API_KEY"] = "good";
  auto& server = start(env);
  // A 401 here and not a 503 shows that the key is checked before the configuration.
  EXPECT_EQ(post(server.port(), input_body("x"), {"Authorization: Bearer bad"}).status, 401);
  // One more than the default window of 100: if these refusals counted, the last would get 429.
  // The body is not JSON, so a 503 in place of a 400 also shows that the configuration is checked
  // before the body is decoded.
  for (int i = 0; i < 101; ++i) {
    const auto reply = post(server.port(), "not even json", {"Authorization: Bearer good"});
    ASSERT_EQ(reply.status, 503);
    if (i == 0) {
      EXPECT_EQ(reply.body,
                "{\"error\":{\"code\":\"service_unavailable\",\"message\":\"TTS service "
                "configuration error: 缺少必需的环境变量: [BYTEDANCE_TTS_RESOURCE_ID "
                "BYTEDANCE_TTS_SPEAKER]. Please check environment variables and restart the "
                "service.\",\"type\":\"configuration_error\"}}\n");
    }
  }
  EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(SpeechEndpoint, RateLimitCountsEveryAdmittedRequestWhateverFollows) {
  auto env = simulator_environment();
  env["OPENAI_TTS_API_KEY"] = "good";
  auto& server = start(env);
  const std::vector<std::string> key = {"Authorization: Bearer good"};
  // Refused keys never count.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(post(server.port(), input_body("x")).status, 401);
  // Failures after admission all count: decoding, input checks, the vendor, a broken body.
  const std::vector<std::pair<std::string, int>> mix = {
      {"[", 400},
      {"{}", 400},
      {input_body("[sim:status code=500] x"), 500},
      {input_body("ok"), 200}};
  // The window of 100 is filled in three steps: 96 requests make 24 rounds of the four outcomes,
  // the broken chunked body is the 97th, and three undecodable bodies complete it. The next
  // request has a valid body, so only the limit can refuse it.
  int sent = 0;
  for (; sent < 96; ++sent) {
    const auto& [body, status] = mix[static_cast<std::size_t>(sent) % mix.size()];
    ASSERT_EQ(post(server.port(), body, key).status, status) << sent;
  }
  {
    RawConnection c(server.port());
    ASSERT_TRUE(
        c.send("POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer good\r\n"
               "Transfer-Encoding: chunked\r\n\r\nzz\r\n"));
    auto reply = c.read_reply(10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    ++sent;
  }
  for (; sent < 100; ++sent) ASSERT_EQ(post(server.port(), "[", key).status, 400) << sent;
  const auto refused = post(server.port(), input_body("one too many"), key);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(
      refused.body,
      R"({"error":{"code":"rate_limit_exceeded","message":"Rate limit exceeded. Please try again later.","type":"rate_limit_error"}})"
      "\n");
  EXPECT_TRUE(server.wait_log("警告: 已超过IP速率限制，拒绝请求 - 客户端IP: 127.0.0.1\n"));
  EXPECT_TRUE(server.wait_log("POST /v1/audio/speech 127.0.0.1:"));
  // Another client address has a window of its own.
  EXPECT_EQ(post(server.port(), "[", key, "::1").status, 400);
}

TEST_F(SpeechEndpoint, ConfiguredRateLimitRefusesTheFourthOfThree) {
  auto env = simulator_environment();
  env["KESTROVA_RATE_LIMIT"] = "3";
  auto& server = start(env);
  // Bodies that fail to decode are enough, since admission counts them before they are read, and
  // they keep the vendor out of the test.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post(server.port(), "[").status, 400) << i;
  EXPECT_EQ(post(server.port(), "[").status, 429);
  EXPECT_TRUE(server.wait_log("警告: 已超过IP速率限制，拒绝请求 - 客户端IP: 127.0.0.1\n"));
  EXPECT_EQ(post(server.port(), "[", {}, "::1").status, 400);  // a window of its own
}

// One way for a request to arrive, and the address it should be counted under. The name becomes
// the test's suffix, so it may hold only letters and digits; an empty `trusted` leaves
// TRUSTED_PROXIES unset.
struct ForwardingCase {
  const char* name;
  const char* trusted;  // TRUSTED_PROXIES
  std::vector<std::string> headers;
  std::string host;    // where the test connects from
  std::string client;  // the address the refusal line names
};

class Forwarding : public SpeechEndpoint, public ::testing::WithParamInterface<ForwardingCase> {};

TEST_P(Forwarding, DecidesWhoseWindowCounts) {
  const auto& c = GetParam();
  auto env = simulator_environment();
  if (*c.trusted) env["TRUSTED_PROXIES"] = c.trusted;
  auto& server = start(env);
  for (int i = 0; i < 100; ++i) {
    auto headers = c.headers;
    // Without trust, varying forwarded values must not open new windows.
    if (std::string(c.trusted).empty()) headers.push_back("X-Real-IP: 10.9.9." + std::to_string(i));
    ASSERT_EQ(post(server.port(), "[", headers, c.host).status, 400);
  }
  EXPECT_EQ(post(server.port(), "[", c.headers, c.host).status, 429);
  // The line break pins the whole address: it keeps a longer one from matching, and in the case
  // with an empty client it requires that nothing follows the label.
  EXPECT_TRUE(server.wait_log("客户端IP: " + c.client + "\n")) << server.log().substr(0, 2000);
}

// With a trusted peer, the first piece of X-Forwarded-For wins over X-Real-IP, and the peer's own
// address is used when neither is sent. An empty first piece is kept as an empty address, with no
// fall back to the second piece. The long IPv6 form must match a peer at ::1, so proxies are
// compared as addresses and not as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Forwarding,
    ::testing::Values(
        ForwardingCase{"Untrusted", "", {"X-Forwarded-For: 203.0.113.7"}, "127.0.0.1", "127.0.0.1"},
        ForwardingCase{"TrustedForwardedFor",
                       "127.0.0.1",
                       {"X-Forwarded-For: 203.0.113.7, 10.0.0.1", "X-Real-IP: 198.51.100.2"},
                       "127.0.0.1",
                       "203.0.113.7"},
        ForwardingCase{
            "TrustedRealIP", "127.0.0.1", {"X-Real-IP: 198.51.100.2"}, "127.0.0.1", "198.51.100.2"},
        ForwardingCase{"TrustedWithoutHeaders", "127.0.0.1", {}, "127.0.0.1", "127.0.0.1"},
        ForwardingCase{
            "TrustedEmptyFirstPiece", "127.0.0.1", {"X-Forwarded-For: , 1.2.3.4"}, "127.0.0.1", ""},
        ForwardingCase{"PeerAtIPv6Loopback", "", {}, "::1", "::1"},
        ForwardingCase{"TrustedIPv6InLongForm",
                       "0:0:0:0:0:0:0:1",
                       {"X-Real-IP: 198.51.100.3"},
                       "::1",
                       "198.51.100.3"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SpeechEndpoint, EleventhConcurrentSynthesisIsRefusedAtOnce) {
  auto& server = start();
  // Failed requests in a row must each give their slot back first.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(post(server.port(), input_body("[sim:status code=500] x")).status, 500);
    ASSERT_EQ(post(server.port(), "{}").status, 400);
  }
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(held.back()->send(speech_request(input_body("[sim:hold] held"))));
  }
  // The sends above do not wait for the service, so the eleventh request must wait until all ten
  // are held at the simulator; sooner, it could take a free slot itself. Gives up after about five
  // seconds.
  for (int i = 0; i < 500 && sim_->held() < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sim_->held(), 10);
  const auto busy = post(server.port(), input_body("eleventh"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(
      busy.body,
      R"({"error":{"code":"max_concurrent_requests","message":"Server is busy, maximum concurrent requests reached. Please try again later.","type":"concurrency_limit_error"}})"
      "\n");
  EXPECT_TRUE(server.wait_log("警告: 已达到最大并发请求数限制，拒绝请求 - 客户端IP: 127.0.0.1\n"));
  // A handler's access-log line follows its end, so once one held synthesis has been answered
  // and logged, its slot is free again.
  const std::size_t lines = server.log_count("POST /v1/audio/speech 127.0.0.1:");
  sim_->release_held();
  auto first = held.front()->read_reply(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  for (int i = 0; i < 1000 && server.log_count("POST /v1/audio/speech 127.0.0.1:") == lines; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(post(server.port(), input_body("admitted again")).status, 200);
  // Starts at 1 because the reply of the first connection has been read above.
  for (std::size_t i = 1; i < held.size(); ++i) {
    auto reply = held[i]->read_reply(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

TEST_F(SpeechEndpoint, ClientGoneMidSynthesisGivesTheSlotBack) {
  auto& server = start();
  for (int i = 0; i < 10; ++i) {
    // The connection closes at the end of each pass, while the simulator still delays its answer
    // by 300 ms, so the client leaves in the middle of the synthesis.
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(speech_request(input_body("[sim:header_delay ms=300] gone"))));
  }  // each client disconnects at once
  // Once those syntheses end, ten held ones fit at the same time.
  // A handler's access-log line follows its end, so ten lines mean ten slots given back.
  for (int i = 0; i < 1000 && server.log_count("POST /v1/audio/speech 127.0.0.1:") < 10; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.log_count("POST /v1/audio/speech 127.0.0.1:"), 10u);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(held.back()->send(speech_request(input_body("[sim:hold] held"))));
  }
  for (int i = 0; i < 500 && sim_->held() < 10; ++i) std::this_thread::sleep_for(10ms);
  // A slot that was not given back would have one of these ten refused, and the count would stop
  // at nine.
  EXPECT_EQ(sim_->held(), 10);
  sim_->release_held();
}

}  // namespace
}  // namespace kestrova::testing
