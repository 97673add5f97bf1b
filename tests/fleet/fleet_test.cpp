// Several instances sharing one real redis-server: the rate window and the fleet cap hold
// across them, a killed instance's leases expire by themselves, a failing Redis leaves every
// request answered by the local limits (with one log line per outage), and the metrics page
// shows all of it in a form that promtool accepts.
#include <openssl/evp.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/redis_server.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

Process::Environment fleet_environment(const RedisServer& redis) {
  auto env = simulator_environment();
  env["KESTROVA_REDIS_URL"] = redis.url(3);
  env["TRUSTED_PROXIES"] = "127.0.0.1";
  env["KESTROVA_METRICS"] = "1";
  return env;
}

// Waits until the instance has connected to Redis (its first decisions then go there).
void wait_shared(int port) {
  for (int i = 0; i < 500; ++i) {
    const auto page = http_request(port, "GET", "/metrics").body;
    if (page.find("\nkestrova_shared_limits_up 1\n") != std::string::npos) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no connection to Redis";
}

HttpReply speech(int port, const std::string& client, const std::string& body) {
  return http_request(port, "POST", "/v1/audio/speech", {"X-Forwarded-For: " + client}, body);
}

std::string speech_request(const std::string& client, const std::string& input) {
  const std::string body = R"({"input":")" + input + R"("})";
  return "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: " + client +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The value of one sample line of the metrics page, or -1 when absent.
double sample(const std::string& page, const std::string& name) {
  const auto at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + name.size() + 2));
}

// promtool's verdict on a metrics page: its output, empty when it found nothing to say.
std::pair<int, std::string> promtool_check(const std::string& page) {
  char path[] = "/tmp/kestrova-metrics-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  ::close(fd);
  std::string out;
  const std::string command =
      std::string(KESTROVA_PROMTOOL_BIN) + " check metrics < " + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  ::unlink(path);
  return {status, out};
}

TEST(Fleet, OneClientsWindowIsSharedAcrossInstances) {
  RedisServer redis;
  TtsServer a(fleet_environment(redis));
  TtsServer b(fleet_environment(redis));
  wait_shared(a.port());
  wait_shared(b.port());
  // A body without input is refused after the window counted it, with no vendor call.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(speech(i % 2 ? a.port() : b.port(), "203.0.113.7", "{}").status, 400) << i;
  }
  EXPECT_EQ(speech(a.port(), "203.0.113.7", "{}").status, 429);
  EXPECT_EQ(speech(b.port(), "203.0.113.7", "{}").status, 429);
  EXPECT_EQ(speech(a.port(), "198.51.100.2", "{}").status, 400);
  EXPECT_EQ(redis.cli({"-n", "3", "ZCARD", "kestrova:rate:203.0.113.7"}), "100");
  const std::string page = http_request(a.port(), "GET", "/metrics").body;
  EXPECT_EQ(sample(page, "kestrova_refusals_total{cause=\"rate_window_shared\"}"), 1) << page;
  EXPECT_EQ(sample(page, "kestrova_shared_limits_up"), 1);
  EXPECT_EQ(sample(page, "kestrova_shared_limits_local_decisions_total"), 0);
}

TEST(Fleet, AMadeUpLongAddressGoesToRedisAsItsDigest) {
  // What a client writes in front of an appending proxy must not set the size of the key sent
  // to Redis; equal texts still share one window across instances, and different ones do not.
  RedisServer redis;
  TtsServer a(fleet_environment(redis));
  TtsServer b(fleet_environment(redis));
  wait_shared(a.port());
  wait_shared(b.port());
  const std::string first = "client-" + std::string(7000, 'x');
  const std::string second = "client-" + std::string(6999, 'x') + "y";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(speech(i % 2 ? a.port() : b.port(), first, "{}").status, 400) << i;
  }
  ASSERT_EQ(speech(a.port(), second, "{}").status, 400);
  std::string keys = redis.cli({"-n", "3", "--scan", "--pattern", "kestrova:rate*"});
  std::vector<std::string> names;
  for (std::size_t at = 0; at < keys.size();) {
    const auto end = std::min(keys.find('\n', at), keys.size());
    names.push_back(keys.substr(at, end - at));
    at = end + 1;
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u) << keys;
  std::vector<std::string> cards;
  for (const auto& name : names) {
    EXPECT_TRUE(std::regex_match(name, std::regex("kestrova:ratehash:[0-9a-f]{32}"))) << name;
    cards.push_back(redis.cli({"-n", "3", "ZCARD", name}));
  }
  std::sort(cards.begin(), cards.end());
  EXPECT_EQ(cards, (std::vector<std::string>{"1", "3"}));
}

// SHA-256 of `text` in lower-case hex, as `printf %s text | sha256sum` prints it.
std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

TEST(Fleet, AConfiguredLimitPerCallerKeyIsSharedAndRedisNeverSeesTheKey) {
  RedisServer redis;
  const std::string alpha = "alpha-caller-key-1", beta = "beta-caller-key-2";
  auto env = fleet_environment(redis);
  env["KESTROVA_RATE_LIMIT"] = "3";
  env["KESTROVA_RATE_LIMIT_BY"] = "key";
  env["OPENAI_TTS_API_KEY"] = alpha + "," + beta;
  TtsServer a(env);
  TtsServer b(env);
  wait_shared(a.port());
  wait_shared(b.port());
  const auto post = [](int port, const std::string& client, const std::string& key) {
    return http_request(port, "POST", "/v1/audio/speech",
                        {"X-Forwarded-For: " + client, "Authorization: Bearer " + key}, "{}")
        .status;
  };
  // One key from two addresses through two instances: one window of 3. Each instance's own
  // window sees two, so only the shared one can refuse the fourth.
  EXPECT_EQ(post(a.port(), "203.0.113.7", alpha), 400);
  EXPECT_EQ(post(b.port(), "198.51.100.2", alpha), 400);
  EXPECT_EQ(post(a.port(), "203.0.113.7", alpha), 400);
  EXPECT_EQ(post(b.port(), "198.51.100.2", alpha), 429);
  EXPECT_TRUE(b.wait_log("警告: 已超过IP速率限制，拒绝请求 - 客户端IP: 198.51.100.2\n"));
  // Another key from the same address has a window of its own.
  EXPECT_EQ(post(a.port(), "203.0.113.7", beta), 400);

  const std::string keys = redis.cli({"-n", "3", "KEYS", "*"});
  EXPECT_EQ(keys.find(alpha), std::string::npos) << keys;
  EXPECT_EQ(keys.find(beta), std::string::npos) << keys;
  EXPECT_EQ(keys.find("203.0.113.7"), std::string::npos) << keys;
  EXPECT_EQ(redis.cli({"-n", "3", "ZCARD", "kestrova:rate:key:" + sha256_hex(alpha).substr(0, 32)}), "3");
  EXPECT_EQ(redis.cli({"-n", "3", "ZCARD", "kestrova:rate:key:" + sha256_hex(beta).substr(0, 32)}), "1");
  EXPECT_EQ(
      sample(http_request(b.port(), "GET", "/metrics").body,
             "kestrova_refusals_total{cause=\"rate_window_shared\"}"),
      1);
}

TEST(Fleet, CapHoldsAcrossInstancesAndAKilledInstancesLeasesExpire) {
  auto sim = start_sim_for_server();
  RedisServer redis;
  auto env = fleet_environment(redis);
  env["KESTROVA_FLEET_MAX_CONCURRENT"] = "3";
  TtsServer a(env, ServerBuild::ShortLeases);
  TtsServer b(env, ServerBuild::ShortLeases);
  wait_shared(a.port());
  wait_shared(b.port());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int port : {a.port(), a.port(), b.port()}) {
    held.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(held.back()->send(speech_request("holder", "[sim:hold] held")));
  }
  for (int i = 0; i < 500 && sim->held() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sim->held(), 3);
  for (int port : {a.port(), b.port()}) {
    const auto busy = speech(port, "fourth", R"({"input":"x"})");
    EXPECT_EQ(busy.status, 503);
    EXPECT_NE(busy.body.find("max_concurrent_requests"), std::string::npos);
  }
  EXPECT_TRUE(b.wait_log("警告: 已达到集群并发上限 3，拒绝请求 - 客户端IP: fourth\n"));

  // An instance killed while it holds two leases: they expire by themselves (3 s here).
  a.process().signal(SIGKILL);
  (void)a.process().wait_exit(5s);
  EXPECT_EQ(speech(b.port(), "fourth", R"({"input":"x"})").status, 503);
  int status = 503;
  for (int i = 0; i < 100 && status == 503; ++i) {
    std::this_thread::sleep_for(100ms);
    status = speech(b.port(), "fourth", R"({"input":"x"})").status;
  }
  EXPECT_EQ(status, 200);  // admitted and synthesised
  // The cap is whole again: two more fit beside B's own, and the next one does not.
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConnection>(b.port()));
    ASSERT_TRUE(held.back()->send(speech_request("holder", "[sim:hold] held")));
  }
  // (The killed instance's own syntheses may or may not still wait at the simulator.)
  const auto in_flight = [&] {
    return sample(http_request(b.port(), "GET", "/metrics").body, "kestrova_syntheses_in_flight");
  };
  for (int i = 0; i < 500 && in_flight() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(in_flight(), 3);
  EXPECT_EQ(speech(b.port(), "fifth", R"({"input":"x"})").status, 503);
  // Released until each has its reply: a synthesis counted in flight may not have reached the
  // simulator's hold yet when one release is sent.
  for (std::size_t i = 2; i < held.size(); ++i) {
    std::optional<HttpReply> reply;
    for (int attempt = 0; attempt < 40 && !reply; ++attempt) {
      sim->release_held();
      reply = held[i]->read_reply(500ms);
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  // Each lease goes back as its handler ends, just after the reply.
  std::string leases;
  for (int i = 0;
       i < 200 && (leases = redis.cli({"-n", "3", "ZCARD", "kestrova:fleet:leases"})) != "0"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(leases, "0");
}

TEST(Fleet, FailingRedisLeavesEveryRequestAnsweredByLocalLimitsWithOneLinePerOutage) {
  RedisServer redis;
  TtsServer a(fleet_environment(redis));
  ASSERT_EQ(speech(a.port(), "c", "{}").status, 400);
  const std::string unusable = "is unusable (";
  const std::string usable = "is usable again;";

  struct Outage {
    std::string name;
    std::function<void()> start, end;
  };
  const std::vector<Outage> outages = {
      {"paused", [&] { redis.pause(); }, [&] { redis.resume(); }},
      {"killed", [&] { redis.kill(); }, [&] { redis.restart(); }},
  };
  std::size_t outage_count = 0;
  for (const auto& outage : outages) {
    SCOPED_TRACE(outage.name);
    outage.start();
    for (int i = 0; i < 20; ++i) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(speech(a.port(), "c", "{}").status, 400);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    ++outage_count;
    EXPECT_TRUE(a.wait_log(unusable));
    EXPECT_EQ(a.log_count(unusable), outage_count);
    const std::string page = http_request(a.port(), "GET", "/metrics").body;
    EXPECT_EQ(sample(page, "kestrova_shared_limits_up"), 0) << page;
    EXPECT_GE(sample(page, "kestrova_shared_limits_local_decisions_total"), 19);

    outage.end();
    std::size_t lines = 0;
    for (int i = 0; i < 100 && (lines = a.log_count(usable)) < outage_count; ++i) {
      std::this_thread::sleep_for(100ms);
      (void)speech(a.port(), "c", "{}");
    }
    EXPECT_EQ(lines, outage_count);
    // Shared decisions again: the window in Redis grows with the next request.
    const std::string before = redis.cli({"-n", "3", "ZCARD", "kestrova:rate:c"});
    ASSERT_EQ(speech(a.port(), "c", "{}").status, 400);
    EXPECT_EQ(std::stoi(redis.cli({"-n", "3", "ZCARD", "kestrova:rate:c"})), std::stoi(before) + 1);
    EXPECT_EQ(sample(http_request(a.port(), "GET", "/metrics").body, "kestrova_shared_limits_up"),
              1);
  }
}

TEST(Fleet, StartUpProblemsAreNamedWithoutThePassword) {
  const std::string secret = "Pw-7f3a9c";
  RedisServer guarded({"--requirepass", "the-right-one"});
  struct Case {
    std::string name;
    Process::Environment extra;
    bool config_error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"bad URL",
       {{"KESTROVA_REDIS_URL", "redis://:" + secret + "@host:port"}},
       true,
       "警告: 配置初始化失败: KESTROVA_REDIS_URL is not a valid Redis URL: "},
      {"cap without Redis",
       {{"KESTROVA_FLEET_MAX_CONCURRENT", "3"}},
       true,
       "警告: 配置初始化失败: KESTROVA_FLEET_MAX_CONCURRENT needs KESTROVA_REDIS_URL\n"},
      {"cap not a number",
       {{"KESTROVA_REDIS_URL", guarded.url()}, {"KESTROVA_FLEET_MAX_CONCURRENT", "0"}},
       true,
       "KESTROVA_FLEET_MAX_CONCURRENT must be a positive integer\n"},
      {"I/O threads out of range",
       {{"KESTROVA_IO_THREADS", "65"}},
       true,
       "警告: 配置初始化失败: KESTROVA_IO_THREADS must be an integer from 1 to 64\n"},
      {"rate limit out of range",
       {{"KESTROVA_RATE_LIMIT", "0"}},
       true,
       "警告: 配置初始化失败: KESTROVA_RATE_LIMIT must be an integer from 1 to 1000000\n"},
      {"rate limit by neither ip nor key",
       {{"KESTROVA_RATE_LIMIT_BY", "user"}},
       true,
       "警告: 配置初始化失败: KESTROVA_RATE_LIMIT_BY must be ip or key\n"},
      {"metrics neither on, off nor keys",
       {{"KESTROVA_METRICS", "maybe"}},
       true,
       "警告: 配置初始化失败: KESTROVA_METRICS must be 1, true, on, yes or keys (or 0, false, "
       "off, no)\n"},
      {"wrong password",
       {{"KESTROVA_REDIS_URL",
         "redis://:" + secret + "@127.0.0.1:" + std::to_string(guarded.port())}},
       false,
       "is unusable (WRONGPASS"},
      {"unreachable",
       {{"KESTROVA_REDIS_URL", "redis://127.0.0.1:" + std::to_string(free_port())}},
       false,
       "is unusable (Connection refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = simulator_environment();
    for (const auto& [k, v] : c.extra) env[k] = v;
    TtsServer server(env);
    EXPECT_TRUE(server.wait_log(c.line)) << server.log();
    const auto health = http_request(server.port(), "GET", "/health");
    const auto reply = speech(server.port(), "c", "{}");
    if (c.config_error) {
      EXPECT_EQ(health.status, 503);
      EXPECT_EQ(reply.status, 503);
      EXPECT_NE(reply.body.find("TTS service configuration error: KESTROVA_"), std::string::npos);
    } else {
      EXPECT_EQ(health.status, 200);
      EXPECT_EQ(reply.status, 400);  // served, by the local limits
    }
    EXPECT_EQ(server.log().find(secret), std::string::npos);
    EXPECT_EQ(health.body.find(secret), std::string::npos);
    EXPECT_EQ(reply.body.find(secret), std::string::npos);
  }
}

TEST(Metrics, PageCountsRequestsRefusalsAndFailuresAndPassesPromtool) {
  auto sim = start_sim_for_server();
  auto env = simulator_environment();
  env["OPENAI_TTS_API_KEY"] = "good";
  env["KESTROVA_METRICS"] = "1";
  TtsServer server(env);
  const std::vector<std::string> key{"Authorization: Bearer good"};
  EXPECT_EQ(
      http_request(server.port(), "POST", "/v1/audio/speech", key, R"({"input":"hi"})").status,
      200);
  EXPECT_EQ(http_request(server.port(), "POST", "/v1/audio/speech", {}, R"({"input":"hi"})").status,
            401);
  EXPECT_EQ(http_request(server.port(), "POST", "/v1/audio/speech", key, "{").status, 400);
  EXPECT_EQ(http_request(server.port(), "POST", "/v1/audio/speech", key,
                         R"({"input":"[sim:status code=503] x"})")
                .status,
            500);
  EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 200);

  const std::pair<std::string, double> expected[] = {
      {"kestrova_http_requests_total{route=\"/v1/audio/speech\",status=\"200\"}", 1},
      {"kestrova_http_requests_total{route=\"/v1/audio/speech\",status=\"401\"}", 1},
      {"kestrova_http_requests_total{route=\"/v1/audio/speech\",status=\"400\"}", 1},
      {"kestrova_http_requests_total{route=\"/v1/audio/speech\",status=\"500\"}", 1},
      {"kestrova_http_requests_total{route=\"/health\",status=\"200\"}", 1},
      {"kestrova_refusals_total{cause=\"key\"}", 1},
      {"kestrova_refusals_total{cause=\"invalid_json\"}", 1},
      {"kestrova_synthesis_failures_total{cause=\"vendor_status\"}", 1},
      {"kestrova_synthesis_duration_seconds_count", 2},
      {"kestrova_syntheses_in_flight", 0},
      {"kestrova_vendor_idle_connections", 1},
      {"kestrova_build_info{version=\"2.0.0\"}", 1},
  };
  // A request is counted once its reply has been written; with several I/O threads that can
  // come a moment after the client has read the reply, so the page is read until it agrees.
  auto agrees = [&](const std::string& page) {
    return std::all_of(std::begin(expected), std::end(expected),
                       [&](const auto& e) { return sample(page, e.first) == e.second; });
  };
  HttpReply reply = http_request(server.port(), "GET", "/metrics");
  for (int i = 0; i < 100 && reply.status == 200 && !agrees(reply.body); ++i) {
    std::this_thread::sleep_for(20ms);
    reply = http_request(server.port(), "GET", "/metrics");
  }
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "*");
  const std::string& page = reply.body;
  for (const auto& [name, value] : expected)
    EXPECT_EQ(sample(page, name), value) << name << "\n" << page;
  EXPECT_GT(sample(page, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(sample(page, "process_start_time_seconds"), 1.7e9);
  EXPECT_EQ(page.find("shared_limits"), std::string::npos);  // no Redis configured
  EXPECT_EQ(page.find("good"), std::string::npos);
  EXPECT_EQ(page.find("test-api-key"), std::string::npos);
  const auto [status, verdict] = promtool_check(page);
  EXPECT_EQ(status, 0) << verdict;
  EXPECT_EQ(verdict, "") << verdict;
}

// The vendor's billed words (the simulator bills a character a word), whole and streamed, in
// one series or per caller key; and the time to the first audio of the streamed one.
TEST(Metrics, BilledWordsAreCountedInOneSeriesOrPerCallerKey) {
  const std::string alpha = "alpha-billing-key-1", beta = "beta-billing-key-2";
  for (const bool perKey : {false, true}) {
    SCOPED_TRACE(perKey ? "per key" : "one series");
    auto sim = start_sim_for_server();
    auto env = simulator_environment();
    env["OPENAI_TTS_API_KEY"] = alpha + "," + beta;
    env["KESTROVA_METRICS"] = "1";
    if (perKey) env["KESTROVA_METRICS_PER_KEY"] = "1";
    TtsServer server(env);
    const auto speak = [&](const std::string& key, const std::string& body) {
      return http_request(server.port(), "POST", "/v1/audio/speech",
                          {"Authorization: Bearer " + key}, body);
    };
    ASSERT_EQ(speak(alpha, R"({"input":"hello"})").status, 200);
    const HttpReply events = speak(beta, R"({"input":"hi there","stream_format":"sse"})");
    ASSERT_EQ(events.status, 200);
    EXPECT_NE(events.body.find(R"("input_tokens":8)"), std::string::npos) << events.body;
    // A failed synthesis bills nothing that the service counts.
    ASSERT_EQ(speak(alpha, R"({"input":"[sim:status code=503] x"})").status, 500);

    // With /metrics on, whole replies ask for the usage too.
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("X-Control-Require-Usage-Tokens-Return").value_or(""), "*");
    }

    std::string page = http_request(server.port(), "GET", "/metrics").body;
    for (int i = 0; i < 100 && sample(page, "kestrova_stream_first_audio_seconds_count") != 1;
         ++i) {
      std::this_thread::sleep_for(20ms);
      page = http_request(server.port(), "GET", "/metrics").body;
    }
    const std::string series = "kestrova_vendor_text_words_total";
    if (perKey) {
      EXPECT_EQ(sample(page, series + "{key=\"" + sha256_hex(alpha).substr(0, 8) + "\"}"), 5)
          << page;
      EXPECT_EQ(sample(page, series + "{key=\"" + sha256_hex(beta).substr(0, 8) + "\"}"), 8)
          << page;
      EXPECT_EQ(sample(page, series), -1) << page;
    } else {
      EXPECT_EQ(sample(page, series), 13) << page;
      EXPECT_EQ(page.find(series + "{"), std::string::npos) << page;
    }
    EXPECT_EQ(page.find(alpha), std::string::npos);
    EXPECT_EQ(page.find(beta), std::string::npos);
    EXPECT_EQ(sample(page, "kestrova_stream_first_audio_seconds_count"), 1) << page;
    EXPECT_EQ(sample(page, "kestrova_stream_first_audio_seconds_bucket{le=\"+Inf\"}"), 1);
    EXPECT_EQ(sample(page, "kestrova_synthesis_duration_seconds_bucket{le=\"60\"}"), 3);
    const auto [status, verdict] = promtool_check(page);
    EXPECT_EQ(status, 0) << verdict;
    EXPECT_EQ(verdict, "") << verdict;
  }
}

TEST(Metrics, AVendorThatNeverStopsSendingAudioFailsAtTheBoundWithItsOwnCause) {
  // 1 GiB of audio with status 200: the synthesis stops at its 128 MiB bound. Streamed, since
  // a whole reply meets its client's share of the reply budget (64 MiB) first.
  auto sim = start_sim_for_server();
  auto env = simulator_environment();
  env["KESTROVA_METRICS"] = "1";
  env["KESTROVA_STREAM_AUDIO"] = "1";
  TtsServer server(env);
  RawConnection c(server.port());
  const std::string body = R"({"input":"[sim:perf chunks=16384 size=65536] x"})";
  ASSERT_TRUE(c.send("POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
  // Cut after the head: no whole reply, and the connection closes.
  EXPECT_FALSE(c.read_reply(std::chrono::seconds(60)));
  EXPECT_TRUE(server.wait_log("audio too large: more than 134217728 bytes\n"));
  const std::string page = http_request(server.port(), "GET", "/metrics").body;
  EXPECT_EQ(sample(page, "kestrova_synthesis_failures_total{cause=\"audio_too_large\"}"), 1)
      << page;
  EXPECT_EQ(sample(page, "kestrova_synthesis_failures_total{cause=\"other\"}"), 0);
}

TEST(Metrics, KeysServeThePageOnlyToAcceptedCallerKeys) {
  struct Case {
    std::string name;
    std::string keys;                  // OPENAI_TTS_API_KEY
    std::vector<std::string> headers;  // of the scrape
    int status;
  };
  const std::string good = "scrape-key-4711";
  const std::vector<Case> cases = {
      {"no key sent", good + ",other-key-0815", {}, 401},
      {"wrong key", good, {"Authorization: Bearer wrong-key-0000"}, 401},
      {"key without the scheme", good, {"Authorization: " + good}, 401},
      {"accepted key", "other-key-0815," + good, {"Authorization: Bearer " + good}, 200},
      {"no keys configured: every caller", "", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = simulator_environment();
    env["KESTROVA_METRICS"] = "keys";
    if (!c.keys.empty()) env["OPENAI_TTS_API_KEY"] = c.keys;
    TtsServer server(env);
    const HttpReply reply = http_request(server.port(), "GET", "/metrics", c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "*");
    if (c.status == 401) {
      EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
      EXPECT_EQ(
          reply.body,
          R"({"error":{"code":"invalid_api_key","message":"Invalid API key provided.","type":"invalid_request_error"}})"
          "\n");
    } else {
      EXPECT_NE(reply.body.find("\nkestrova_build_info{version=\"2.0.0\"} 1\n"),
                std::string::npos)
          << reply.body;
      const auto [status, verdict] = promtool_check(reply.body);
      EXPECT_EQ(status, 0) << verdict;
    }
  }
}

TEST(Metrics, NoPageUnlessAskedFor) {
  TtsServer server(base_environment(), ServerBuild::Default);
  EXPECT_EQ(http_request(server.port(), "GET", "/metrics").status, 404);
}

}  // namespace
}  // namespace kestrova::testing
