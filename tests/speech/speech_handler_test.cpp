// The speech handler driven in-process: its dependencies are the test's own (clock, limiter,
// gate, a scripted engine), the request and writer are in memory, and no socket, simulator
// or process is involved.
#include "speech/speech_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/audio_stream.h"
#include "backend/engine.h"
#include "observability/stats.h"
#include "speech/concurrency_gate.h"
#include "speech/rate_limiter.h"
#include "speech/worker_pool.h"
#include "tests/backend/log_capture.h"
#include "tests/support/fake_exchange.h"

namespace kestrova::speech {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeWriter;
using Clock = std::chrono::steady_clock;

// An engine that runs the test's script in place of the vendor.
class ScriptedEngine final : public backend::SpeechEngine {
 public:
  using Script = std::function<Result<backend::SynthesisSummary>(const backend::SynthesisRequest&,
                                                                 backend::SynthesisSink&)>;
  Result<backend::SynthesisSummary> run(const backend::SynthesisRequest& request,
                                        backend::SynthesisSink& sink, Cancellation&) override {
    return script(request, sink);
  }
  Script script = [](const backend::SynthesisRequest&, backend::SynthesisSink&)
      -> Result<backend::SynthesisSummary> {
    ADD_FAILURE() << "the vendor was called";
    return make_error("unexpected");
  };
};

// Hands `bytes` to the sink as one record's audio, as the vendor's loop would.
Status hand(backend::SynthesisSink& sink, std::string_view bytes) {
  backend::AudioTally tally{0, backend::kMaxAudioBytes};
  backend::AudioPiece piece = backend::AudioPiece::decoded(bytes, tally);
  return sink.onAudio(piece);
}

class SpeechHandlerTest : public ::testing::Test {
 public:
  SpeechHandlerTest() {
    deps_.rateLimiter = &limiter_;
    deps_.gate = &gate_;
    deps_.workers = &workers_;
    deps_.stats = &stats_;
    deps_.now = [this] { return now(); };
    deps_.engine = &engine_;
    deps_.audioBlocks = &audioBlocks_;
    deps_.settings = &settings_;
  }

  // Swaps in a snapshot of the settings that `change` made of the current one.
  void configure(const std::function<void(config::Settings&)>& change) {
    config::Settings next = *settings_.load();
    change(next);
    settings_.replace(std::move(next));
  }

  Clock::time_point now() const { return Clock::time_point(Clock::duration(clock_.load())); }
  void advance(Clock::duration d) { clock_ += d.count(); }

  FakeRequest speech_request(const std::string& body) {
    FakeRequest r;
    r.method_text = "POST";
    r.target_text = r.path_text = "/v1/audio/speech";
    r.remote = "192.0.2.10:51234";
    r.body = body;
    return r;
  }

  FakeWriter serve(FakeRequest& r) {
    FakeWriter w;
    testing::run_to_end(openaiTTSHandler(deps_, w, r), io_);
    return w;
  }

  std::atomic<Clock::rep> clock_{Clock::duration(1h).count()};
  RateLimiter limiter_{100, 60s, [this] { return now(); }};
  ConcurrencyGate gate_;
  // Before the workers, so that it outlives them: they hand their results to it.
  boost::asio::io_context io_;
  WorkerPool workers_{2};
  observability::Stats stats_;
  config::LiveSettings settings_{config::Settings{}};
  ScriptedEngine engine_;
  backend::BufferPool audioBlocks_{5, 2};  // small, so that a reply goes out as several pieces
  SpeechDependencies deps_;
};

TEST_F(SpeechHandlerTest, SynthesisAnswersTheAudioAndRecordsTheTimeOfTheCallAlone) {
  std::vector<std::pair<std::string, double>> calls;
  engine_.script = [&](const backend::SynthesisRequest& request, backend::SynthesisSink& sink)
      -> Result<backend::SynthesisSummary> {
    calls.emplace_back(std::string(request.text), request.speed);
    advance(250ms);
    if (Status taken = hand(sink, "RIFF-audio"); !taken) return taken.error();
    return backend::SynthesisSummary{"id-1", 10, std::nullopt};
  };
  auto r = speech_request(R"({"input":"Hello","speed":9})");
  advance(5s);  // time before the synthesis is not charged to it
  const FakeWriter w = serve(r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sent_headers().get("Content-Type"), "audio/wav");
  EXPECT_EQ(w.sent_headers().get("Content-Length"), "10");
  EXPECT_EQ(w.sent_headers().get("X-Request-Id"), "id-1");
  EXPECT_EQ(w.body(), "RIFF-audio");
  // The audio goes out as the pieces it arrived in, gathered: all but its last 16 KiB (here
  // nothing), then, once the outcome is recorded, the rest.
  EXPECT_EQ(w.gathered(), (std::vector<std::size_t>{0, 2}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<std::string, double>{"Hello", 4.0}));
  const auto snapshot = stats_.snapshot();
  EXPECT_EQ(snapshot.successfulRequests, 1);
  EXPECT_EQ(snapshot.totalResponseTime, 250ms);
}

// A reload swaps the settings while a synthesis runs: the request keeps the vendor settings
// it started with, and only the next request meets the new keys.
TEST_F(SpeechHandlerTest, ARequestKeepsTheSnapshotOfTheSettingsItStartedWith) {
  configure([](config::Settings& s) { s.tts.apiKey = "vendor-old"; });
  std::string vendorKeySeen;
  engine_.script = [&](const backend::SynthesisRequest& request, backend::SynthesisSink& sink)
      -> Result<backend::SynthesisSummary> {
    configure([](config::Settings& s) {
      s.tts.apiKey = "vendor-new";
      s.apiKeys = {"caller-new"};
    });
    vendorKeySeen = request.vendor != nullptr ? request.vendor->apiKey : "none";
    if (Status taken = hand(sink, "RIFF-audio"); !taken) return taken.error();
    return backend::SynthesisSummary{"id-1", 10, std::nullopt};
  };
  auto first = speech_request(R"({"input":"Hello"})");
  EXPECT_EQ(serve(first).status(), 200);
  EXPECT_EQ(vendorKeySeen, "vendor-old");

  engine_.script = [&](const backend::SynthesisRequest& request, backend::SynthesisSink& sink)
      -> Result<backend::SynthesisSummary> {
    vendorKeySeen = request.vendor->apiKey;
    if (Status taken = hand(sink, "RIFF-audio"); !taken) return taken.error();
    return backend::SynthesisSummary{"id-2", 10, std::nullopt};
  };
  auto keyless = speech_request(R"({"input":"Hello"})");
  EXPECT_EQ(serve(keyless).status(), 401);
  auto keyed = speech_request(R"({"input":"Hello"})");
  keyed.headers = {{"Authorization", "Bearer caller-new"}};
  EXPECT_EQ(serve(keyed).status(), 200);
  EXPECT_EQ(vendorKeySeen, "vendor-new");
}

TEST_F(SpeechHandlerTest, AThrowingSynthesisIsAFailedSynthesisAndGivesItsSlotBack) {
  engine_.script = [](const backend::SynthesisRequest&, backend::SynthesisSink&)
      -> Result<backend::SynthesisSummary> { throw std::out_of_range("basic_string::substr"); };
  auto r = speech_request(R"({"input":"Hello"})");
  const FakeWriter w = serve(r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "TTS synthesis failed\n");
  const auto snapshot = stats_.snapshot();
  EXPECT_EQ(snapshot.failedRequests, 1);
  EXPECT_EQ(snapshot.recentErrorsCount, 1);
  std::vector<ConcurrencyGate::Slot> slots;
  for (int i = 0; i < kMaxConcurrentRequests; ++i) {
    slots.push_back(gate_.tryAcquire());
    EXPECT_TRUE(slots.back());
  }
}

TEST_F(SpeechHandlerTest, AStreamedSynthesisThatThrowsOrFailsEndsItsReplyByItsShape) {
  configure([](config::Settings& s) { s.streamAudio = true; });
  const auto streamed = [this](const std::string& body) {
    auto r = speech_request(body);
    FakeWriter w;
    w.streams = true;
    // On the fixture's context, which outlives the workers: a worker may drop the stream's
    // last reference, and with it the channel's timer, after the handler has ended.
    testing::run_to_end(openaiTTSHandler(deps_, w, r), io_);
    return w;
  };
  // A throw before any piece: the reply of old, and the stream still ends.
  engine_.script = [](const backend::SynthesisRequest&, backend::SynthesisSink&)
      -> Result<backend::SynthesisSummary> { throw std::out_of_range("basic_string::substr"); };
  FakeWriter thrown = streamed(R"({"input":"Hello"})");
  EXPECT_EQ(thrown.status(), 500);
  EXPECT_EQ(thrown.body(), "TTS synthesis failed\n");
  EXPECT_EQ(thrown.chunks(), 0u);

  // Audio, then a failure: events end with the error event, audio is left without its end.
  engine_.script = [](const backend::SynthesisRequest& request, backend::SynthesisSink& sink)
      -> Result<backend::SynthesisSummary> {
    EXPECT_EQ(request.format, "pcm");
    if (!hand(sink, "abcd").ok()) ADD_FAILURE() << "the piece was refused";
    return make_error("TTS service error: broken", ErrorKind::upstream_failure);
  };
  FakeWriter events = streamed(R"({"input":"Hello","stream_format":"sse"})");
  EXPECT_EQ(events.status(), 200);
  EXPECT_EQ(events.sent_headers().get("Content-Type"), "text/event-stream");
  EXPECT_TRUE(events.body().starts_with(R"(data: {"type":"speech.audio.delta","audio":"UklGR)"));
  EXPECT_TRUE(events.body().ends_with(
      "data: {\"type\":\"error\",\"error\":{\"message\":\"TTS synthesis failed\",\"type\":\"server_error\"}}\n\n"))
      << events.body();
  EXPECT_TRUE(events.ended());
  FakeWriter audio = streamed(R"({"input":"Hello"})");
  EXPECT_EQ(audio.status(), 200);
  EXPECT_EQ(audio.body().size(), 44u + 4u);
  EXPECT_FALSE(audio.ended());

  const auto snapshot = stats_.snapshot();
  EXPECT_EQ(snapshot.failedRequests, 3);
  std::vector<ConcurrencyGate::Slot> slots;
  for (int i = 0; i < kMaxConcurrentRequests; ++i) {
    slots.push_back(gate_.tryAcquire());
    EXPECT_TRUE(slots.back());
  }
}

TEST_F(SpeechHandlerTest, RefusalsAndBadRequestsNeverReachTheVendorNorTheStatistics) {
  struct Case {
    std::string name;
    std::function<void(SpeechHandlerTest&, FakeRequest&)> arrange;
    int status;
    std::string body;
  };
  std::vector<ConcurrencyGate::Slot> held;
  const std::vector<Case> cases = {
      {"method", [](auto&, FakeRequest& r) { r.method_text = "GET"; }, 405, "Method not allowed\n"},
      {"key",
       [](SpeechHandlerTest& t, FakeRequest& r) {
         t.configure([](config::Settings& s) { s.apiKeys = {"good"}; });
         r.headers = {{"Authorization", "Bearer bad"}};
       },
       401, R"("code":"invalid_api_key")"},
      {"configuration",
       [](SpeechHandlerTest& t, FakeRequest&) {
         t.configure([](config::Settings& s) { s.configError = make_error("missing X"); });
       },
       503, "TTS service configuration error: missing X."},
      {"rate window",
       [](SpeechHandlerTest& t, FakeRequest& r) {
         for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.limiter_.allow("192.0.2.10"));
         r.body = R"({"input":"x"})";
       },
       429, R"("code":"rate_limit_exceeded")"},
      {"busy",
       [&held](SpeechHandlerTest& t, FakeRequest&) {
         for (int i = 0; i < kMaxConcurrentRequests; ++i) held.push_back(t.gate_.tryAcquire());
       },
       503, R"("code":"max_concurrent_requests")"},
      {"too large", [](auto&, FakeRequest& r) { r.body = std::string(kMaxBodyBytes + 1, ' '); },
       413, "Request body too large\n"},
      {"body read failed",
       [](auto&, FakeRequest& r) { r.body_error = make_error("read tcp: i/o timeout"); }, 400,
       "Failed to read request body\n"},
      {"not JSON", [](auto&, FakeRequest& r) { r.body = "{"; }, 400, "Invalid JSON\n"},
      {"no input", [](auto&, FakeRequest& r) { r.body = "{}"; }, 400, "Input text is required\n"},
      {"input too long",
       [](auto&, FakeRequest& r) {
         r.body = R"({"input":")" + std::string(kMaxInputCharacters + 1, 'a') + R"("})";
       },
       400, "Input text too long (max 5000 characters)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure([](config::Settings& s) {
      s.apiKeys.clear();
      s.configError.reset();
    });
    held.clear();
    advance(61s);  // a fresh window for the client
    FakeRequest r = speech_request(R"({"input":"hi"})");
    c.arrange(*this, r);
    const FakeWriter w = serve(r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_NE(w.body().find(c.body), std::string::npos) << w.body();
  }
  EXPECT_EQ(stats_.snapshot().totalRequests, 0);
}

// Whose window a request counts in: the caller key's with rateByKey and keys configured, the
// client address's otherwise; the refusal line names the address either way, never the key.
TEST_F(SpeechHandlerTest, RateWindowPerKeyOrPerAddress) {
  struct Step {
    std::string remote;
    std::string key;  // empty: no Authorization header
    int status;
  };
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    bool byKey;
    std::vector<Step> steps;
  };
  const std::string a = "192.0.2.10:1000", b = "198.51.100.20:2000";
  const std::string alpha = "alpha-caller-key", beta = "beta-caller-key";
  const std::vector<Case> cases = {
      {"by key: a window per key, shared by its addresses",
       {alpha, beta},
       true,
       {{a, alpha, 400}, {a, alpha, 400}, {b, alpha, 400}, {a, alpha, 429}, {a, beta, 400},
        {b, alpha, 429}, {b, beta, 400}}},
      {"by key without keys: a window per address",
       {},
       true,
       {{a, "", 400}, {a, "", 400}, {a, "", 400}, {a, "", 429}, {b, "", 400}}},
      {"by address: the keys of one address share its window",
       {alpha, beta},
       false,
       {{a, alpha, 400}, {a, beta, 400}, {a, alpha, 400}, {a, beta, 429}, {b, alpha, 400}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter limiter(3, 60s, [this] { return now(); });
    deps_.rateLimiter = &limiter;
    configure([&c](config::Settings& s) {
      s.apiKeys = c.keys;
      s.fleet.rateByKey = c.byKey;
    });
    backend::testing::LogCapture log;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      FakeRequest r = speech_request("{}");  // refused after the rate stage, no vendor call
      r.remote = step.remote;
      if (!step.key.empty()) r.headers = {{"Authorization", "Bearer " + step.key}};
      EXPECT_EQ(serve(r).status(), step.status) << "step " << i;
    }
    const std::string ip_of_a = a.substr(0, a.find(':')), ip_of_b = b.substr(0, b.find(':'));
    for (const auto& line : log.messages()) {
      EXPECT_EQ(line.find(alpha), std::string::npos) << line;
      EXPECT_EQ(line.find(beta), std::string::npos) << line;
      if (line.find("速率限制") != std::string::npos) {
        EXPECT_TRUE(line == "警告: 已超过IP速率限制，拒绝请求 - 客户端IP: " + ip_of_a ||
                    line == "警告: 已超过IP速率限制，拒绝请求 - 客户端IP: " + ip_of_b)
            << line;
      }
    }
  }
  deps_.rateLimiter = &limiter_;
}

}  // namespace
}  // namespace kestrova::speech
