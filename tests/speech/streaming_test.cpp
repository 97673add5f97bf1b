// Streamed speech replies, the real server against the simulator: chunked audio for every
// reply (KESTROVA_STREAM_AUDIO=1) and server-sent events for a request that asks for them
// ("stream_format":"sse"). What each reply looks like when the synthesis succeeds and when it
// fails before its first piece, after it or in the end record; that the audio is the
// simulator's; and that HTTP/1.0 callers get whole audio or events that end with the
// connection, and plain requests the whole body.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/base64.h"
#include "tests/speech/speech_posts.h"
#include "tests/speech/sse_events.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStreamMarker("\xff\xff\xff\xff", 4);

std::string sse_body(const std::string& input) {
  return R"({"model":"tts-1","input":")" + input + R"(","stream_format":"sse"})";
}

std::string request_with(const std::string& body, const std::string& version = "HTTP/1.1") {
  return "POST /v1/audio/speech " + version + "\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The samples of a WAV: what follows its "data" chunk header.
std::string samples_of(const std::string& wav) {
  const auto data = wav.find("data");
  if (data == std::string::npos || data + 8 > wav.size()) return {};
  return wav.substr(data + 8);
}

// A chunked body as far as it is whole, and whether its last chunk came.
struct Dechunked {
  std::string body;
  bool ended = false;
};

Dechunked dechunk(std::string_view raw) {
  Dechunked out;
  std::size_t at = 0;
  for (;;) {
    const auto line_end = raw.find("\r\n", at);
    if (line_end == std::string_view::npos) return out;
    const std::size_t size = std::stoul(std::string(raw.substr(at, line_end - at)), nullptr, 16);
    if (line_end + 2 + size + 2 > raw.size()) return out;
    if (size == 0) {
      out.ended = raw.substr(line_end + 2, 2) == "\r\n";
      return out;
    }
    out.body += raw.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// Everything the server sent on one connection until it closed it, split into the head and
// the body's bytes.
struct Received {
  std::string head;
  std::string rest;
};

Received until_closed(RawConnection& c) {
  std::string raw;
  EXPECT_TRUE(c.wait_closed(30s, &raw)) << "the server kept the connection open";
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, {}};
  return {raw.substr(0, end + 4), raw.substr(end + 4)};
}

// The samples sox decodes from a WAV file, as raw 16-bit PCM.
std::string decoded_by_sox(const std::string& wav) {
  char folder[] = "/tmp/kestrova-stream-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return "mkdtemp failed";
  const std::string in = std::string(folder) + "/in.wav";
  const std::string out = std::string(folder) + "/out.raw";
  std::ofstream(in, std::ios::binary) << wav;
  const std::string command = "sox -V1 " + in + " -t raw " + out;
  const int status = std::system(command.c_str());
  std::ifstream raw(out, std::ios::binary);
  std::string samples((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  if (status != 0) return "sox failed";
  return samples;
}

// The count of a metric line's sample, -1 when the line is missing.
long long metric_value(const std::string& page, const std::string& series) {
  const auto at = page.find(series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(page.substr(at + series.size() + 1));
}

class Streaming : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = start_sim_for_server().release();
    auto env = simulator_environment();
    env.emplace("KESTROVA_METRICS", "1");
    plain_ = new TtsServer(env);
    env.emplace("KESTROVA_STREAM_AUDIO", "1");
    chunked_ = new TtsServer(env);
  }
  static void TearDownTestSuite() {
    delete chunked_;
    delete plain_;
    delete sim_;
  }

  // The whole-body reply of a text, which streams must match sample for sample.
  static std::string whole_reply(const std::string& input) {
    const HttpReply reply = post_speech_body(plain_->port(), speech_body(input));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  }

  static inline VendorSim* sim_ = nullptr;
  static inline TtsServer* plain_ = nullptr;    // streams only what asks for events
  static inline TtsServer* chunked_ = nullptr;  // KESTROVA_STREAM_AUDIO=1
};

TEST_F(Streaming, ChunkedAudioIsTheSamplesOfTheWholeReplyBehindAStreamedHeader) {
  const std::string whole = whole_reply("streamed words");
  RawConnection c(chunked_->port());
  ASSERT_TRUE(c.send(speech_request_for("streamed words")));
  const auto reply = c.read_reply(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reply->has_header("Content-Length"));
  EXPECT_EQ(reply->header("Content-Type"), "audio/wav");
  EXPECT_EQ(reply->header("X-Accel-Buffering"), "no");
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
  EXPECT_TRUE(reply->has_header("X-Request-Id"));
  ASSERT_GE(reply->body.size(), 44u);
  EXPECT_EQ(reply->body.substr(0, 4), "RIFF");
  EXPECT_EQ(reply->body.substr(4, 4), kStreamMarker);
  EXPECT_EQ(reply->body.substr(40, 4), kStreamMarker);
  EXPECT_FALSE(samples_of(whole).empty());
  EXPECT_EQ(samples_of(reply->body), samples_of(whole));

  // sox reads a WAV of stream-marker sizes to the end of its samples.
  EXPECT_EQ(decoded_by_sox(reply->body), samples_of(whole));

  // The vendor was asked for PCM and for its usage figures; the whole-body reply for WAV.
  const auto requests = sim_->requests();
  ASSERT_GE(requests.size(), 2u);
  const auto& streamed = requests.back();
  const auto& plain = requests[requests.size() - 2];
  EXPECT_NE(streamed.body.find(R"("format":"pcm")"), std::string::npos) << streamed.body;
  EXPECT_EQ(streamed.header("X-Control-Require-Usage-Tokens-Return"), "*");
  EXPECT_NE(plain.body.find(R"("format":"wav")"), std::string::npos) << plain.body;
  // With /metrics on (as here), whole replies ask for the usage too, for the billed words.
  EXPECT_EQ(plain.header("X-Control-Require-Usage-Tokens-Return"), "*");
  // The reply names the request id the vendor was sent.
  EXPECT_EQ(streamed.header("X-Api-Request-Id"), reply->header("X-Request-Id"));
}

TEST_F(Streaming, EventsCarryTheAudioInOrderAndEndWithTheUsage) {
  const std::string whole = whole_reply("evented words");
  RawConnection c(plain_->port());
  ASSERT_TRUE(c.send(request_with(sse_body("[sim:ok chunk=1000] evented words"))));
  const auto reply = c.read_reply(30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(reply->header("Cache-Control"), "no-cache");
  EXPECT_EQ(reply->header("X-Accel-Buffering"), "no");
  EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reply->header("Access-Control-Expose-Headers"), "X-Request-Id");
  EXPECT_TRUE(reply->has_header("X-Request-Id"));
  const auto events = events_of(reply->body);
  ASSERT_GE(events.size(), 3u);  // small records: several deltas
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].type, "speech.audio.delta") << i;
  }
  const Event& done = events.back();
  ASSERT_EQ(done.type, "speech.audio.done");
  // The usage is the vendor's word count of the spoken text ("evented words": 13 characters).
  const auto& usage = done.fields.at("usage").as_object();
  EXPECT_EQ(usage.at("input_tokens").as_int64(), 13);
  EXPECT_EQ(usage.at("output_tokens").as_int64(), 0);
  EXPECT_EQ(usage.at("total_tokens").as_int64(), 13);
  const std::string audio = delta_audio(events);
  EXPECT_EQ(audio.substr(4, 4), kStreamMarker);
  EXPECT_EQ(samples_of(audio), samples_of(whole));
}

// Where the vendor's stream fails, and what each mode's reply is then.
struct FailurePoint {
  const char* name;
  const char* scenario;
  bool before_first_piece;
};

const FailurePoint kFailurePoints[] = {
    {"no audio at all", "[sim:no_audio] failing", true},
    {"vendor status", "[sim:status code=503] failing", true},
    {"failure record after audio", "[sim:fail_after_audio] failing", false},
    {"connection lost after audio", "[sim:abrupt_close] failing", false},
    {"connection lost in the end record", "[sim:cut_end] failing", false},
};

class StreamFailures : public Streaming, public ::testing::WithParamInterface<FailurePoint> {};

TEST_P(StreamFailures, EachModeEndsItsReplyAsItsShapeSays) {
  const FailurePoint& point = GetParam();
  const auto failures_before = [](TtsServer& server) {
    const auto health = http_request(server.port(), "GET", "/health");
    const auto at = health.body.find(R"("failed_requests":)");
    return std::stol(health.body.substr(at + 18));
  };

  // Chunked audio.
  {
    const long failed = failures_before(*chunked_);
    RawConnection c(chunked_->port());
    ASSERT_TRUE(c.send(speech_request_for(point.scenario)));
    if (point.before_first_piece) {
      // Exactly today's reply.
      const auto reply = c.read_reply(30s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 500);
      EXPECT_EQ(reply->body, "TTS synthesis failed\n");
      EXPECT_FALSE(reply->has_header("Transfer-Encoding"));
    } else {
      // The head went out: the stream is cut, never ended, and the connection closes.
      const Received got = until_closed(c);
      EXPECT_TRUE(got.head.starts_with("HTTP/1.1 200 ")) << got.head;
      EXPECT_NE(got.head.find("Transfer-Encoding: chunked"), std::string::npos) << got.head;
      const Dechunked body = dechunk(got.rest);
      EXPECT_FALSE(body.ended);
      EXPECT_TRUE(body.body.starts_with("RIFF"));
    }
    EXPECT_TRUE(eventually([&] { return failures_before(*chunked_) == failed + 1; }));
  }

  // Events.
  {
    const long failed = failures_before(*plain_);
    RawConnection c(plain_->port());
    ASSERT_TRUE(c.send(request_with(sse_body(point.scenario))));
    const auto reply = c.read_reply(30s);
    ASSERT_TRUE(reply);
    if (point.before_first_piece) {
      EXPECT_EQ(reply->status, 500);
      EXPECT_EQ(reply->body, "TTS synthesis failed\n");
    } else {
      EXPECT_EQ(reply->status, 200);
      const auto events = events_of(reply->body);
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events.front().type, "speech.audio.delta");
      const Event& last = events.back();
      ASSERT_EQ(last.type, "error");
      const auto& error = last.fields.at("error").as_object();
      EXPECT_EQ(error.at("type").as_string(), "server_error");
      EXPECT_EQ(error.at("message").as_string(), "TTS synthesis failed");
      for (const Event& event : events) EXPECT_NE(event.type, "speech.audio.done");
    }
    EXPECT_TRUE(eventually([&] { return failures_before(*plain_) == failed + 1; }));
  }
  // The access log has the status that was sent.
  const char* status = point.before_first_piece ? " 500 " : " 200 ";
  EXPECT_TRUE(chunked_->wait_log(status)) << chunked_->log();
}

INSTANTIATE_TEST_SUITE_P(Points, StreamFailures, ::testing::ValuesIn(kFailurePoints),
                         [](const ::testing::TestParamInfo<FailurePoint>& point) {
                           std::string name = point.param.name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

TEST_F(Streaming, AFailureAfterTheHeadIsCountedWithItsCause) {
  const std::string series = R"(kestrova_synthesis_failures_total{cause="failure_record"})";
  const long long before =
      metric_value(http_request(chunked_->port(), "GET", "/metrics").body, series);
  RawConnection c(chunked_->port());
  ASSERT_TRUE(c.send(speech_request_for("[sim:fail_after_audio] counted")));
  (void)until_closed(c);
  const auto metrics = http_request(chunked_->port(), "GET", "/metrics");
  EXPECT_EQ(metric_value(metrics.body, series), before + 1) << metrics.body;
}

TEST_F(Streaming, HttpOneZeroCallersAndPlainRequestsGetTheWholeBody) {
  const std::string whole = whole_reply("whole words");
  {
    RawConnection c(chunked_->port());
    ASSERT_TRUE(c.send(request_with(speech_body("whole words"), "HTTP/1.0")));
    const auto reply = c.read_reply(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_FALSE(reply->has_header("Transfer-Encoding"));
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(whole.size()));
    EXPECT_EQ(reply->body, whole);
  }
  // Events to an HTTP/1.0 caller (a proxy's default upstream) end with the connection, the
  // way HTTP/1.0 delimits a body of unknown length; the done event tells that they are whole.
  {
    RawConnection c(plain_->port());
    ASSERT_TRUE(c.send(request_with(sse_body("whole words"), "HTTP/1.0")));
    const Received got = until_closed(c);
    EXPECT_TRUE(got.head.starts_with("HTTP/1.1 200 ")) << got.head;
    EXPECT_NE(got.head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << got.head;
    EXPECT_NE(got.head.find("Connection: close\r\n"), std::string::npos) << got.head;
    EXPECT_EQ(got.head.find("Content-Length"), std::string::npos) << got.head;
    EXPECT_EQ(got.head.find("Transfer-Encoding"), std::string::npos) << got.head;
    const auto events = events_of(got.rest);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back().type, "speech.audio.done");
    EXPECT_EQ(samples_of(delta_audio(events)), samples_of(whole));
  }
  // "stream_format":"audio" is the default reply.
  const HttpReply audio = post_speech_body(
      plain_->port(), R"({"model":"tts-1","input":"whole words","stream_format":"audio"})");
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.header("Content-Length"), std::to_string(whole.size()));
  EXPECT_EQ(audio.body, whole);
}

TEST_F(Streaming, AnUnknownStreamFormatIsRefused) {
  const HttpReply reply = post_speech_body(
      plain_->port(), R"({"model":"tts-1","input":"words","stream_format":"ndjson"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_NE(reply.body.find(R"("code":"unsupported_stream_format")"), std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find("ndjson"), std::string::npos) << reply.body;
}

TEST_F(Streaming, AClientThatLeavesMidStreamCancelsTheVendorTransfer) {
  const int abandoned = sim_->abandoned();
  {
    RawConnection c(chunked_->port());
    // A hundred records 100 ms apart: the vendor would stream for 10 s.
    ASSERT_TRUE(c.send(speech_request_for("[sim:perf chunks=100 size=4096 delay_ms=100] leaving")));
    ASSERT_TRUE(eventually([&] { return sim_->heads() > 0; }));
    std::string first;
    ASSERT_FALSE(c.wait_closed(300ms, &first));  // a few pieces in, then the client leaves
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 ")) << first.substr(0, 200);
  }
  EXPECT_TRUE(eventually([&] { return sim_->abandoned() == abandoned + 1; }, 5s))
      << chunked_->log();
  EXPECT_TRUE(chunked_->wait_log("警告: 客户端已关闭连接，合成已取消")) << chunked_->log();
  // The slot came back.
  const auto reply = post_speech_body(chunked_->port(), speech_body("after the leaver"));
  EXPECT_EQ(reply.status, 200);
}

TEST(StreamSetting, AValueThatIsNeitherYesNorNoIsAConfigurationError) {
  auto env = simulator_environment();
  env.emplace("KESTROVA_STREAM_AUDIO", "sse");
  TtsServer server(env);
  EXPECT_TRUE(server.wait_log("警告: 配置初始化失败: KESTROVA_STREAM_AUDIO must be 1, true, on "
                              "or yes (or 0, false, off, no)"))
      << server.log();
  EXPECT_EQ(post_speech_body(server.port(), speech_body("refused")).status, 503);
}

// With the formats setting, a stream carries the format asked for: the vendor's own bytes as
// they come (mp3, opus, pcm), the service's WAV header before PCM, FLAC in one piece.
TEST(StreamingFormats, EachFormatStreamsTheBytesOfItsWholeReply) {
  auto sim = start_sim_for_server();
  auto env = simulator_environment();
  env.emplace("KESTROVA_RESPONSE_FORMATS", "1");
  TtsServer whole(env);
  env.emplace("KESTROVA_STREAM_AUDIO", "1");
  TtsServer streamed(env);
  for (const char* format : {"mp3", "opus", "pcm", "flac", "wav"}) {
    const std::string body =
        std::string(R"({"model":"tts-1","input":"formats streamed","response_format":")") + format +
        R"("})";
    const HttpReply expected = post_speech_body(whole.port(), body);
    ASSERT_EQ(expected.status, 200) << format;
    const HttpReply got = post_speech_body(streamed.port(), body);
    ASSERT_EQ(got.status, 200) << format;
    EXPECT_EQ(got.header("Transfer-Encoding"), "chunked") << format;
    EXPECT_EQ(got.header("Content-Type"), expected.header("Content-Type")) << format;
    if (std::string_view(format) == "wav") {
      EXPECT_EQ(got.body.substr(4, 4), kStreamMarker);
      EXPECT_EQ(samples_of(got.body), samples_of(expected.body));
    } else if (std::string_view(format) == "opus") {
      // Each Ogg stream has a serial number of its own: the same pages, other bytes.
      EXPECT_TRUE(got.body.starts_with("OggS"));
      EXPECT_EQ(got.body.size(), expected.body.size());
    } else {
      EXPECT_EQ(got.body, expected.body) << format;
    }
  }
}

}  // namespace
}  // namespace kestrova::testing
