// GET /health and GET / on the real binary: the raw report bytes, its figures after real
// syntheses through the simulator, its 503 form, the time zone of start_time, and the
// redirect.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Distinct forwarded addresses keep many syntheses of one test out of the rate limit.
HttpReply synthesize(int port, const std::string& input, int client) {
  // The input is pasted in without escaping, so it must not contain quotes or backslashes.
  const std::string body = "{\"input\":\"" + input + "\"}";
  // The remainder keeps the last part of the address between 0 and 249; clients 250 apart share an
  // address.
  return http_request(port, "POST", "/v1/audio/speech",
                      {"X-Forwarded-For: 198.51.100." + std::to_string(client % 250)}, body);
}

// Returns the raw JSON text of the first member with this key: a string keeps its quotes and a
// list its brackets, so callers compare with "\"33.33\"" but with a plain 3. Any other value runs
// to the next comma or closing brace. Nested lists and strings with escaped quotes are not
// handled.
std::string field(const std::string& document, const std::string& key) {
  std::smatch m;
  const std::regex pattern("\"" + key + "\":(\"[^\"]*\"|\\[[^\\]]*\\]|[^,}]*)");
  return std::regex_search(document, m, pattern) ? m[1].str() : "<absent>";
}

class HealthRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_sim_for_server();
    auto env = simulator_environment();
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    server_ = std::make_unique<TtsServer>(env);
  }
  // Members are destroyed in reverse order, so the server goes before the simulator it talks to.
  std::unique_ptr<VendorSim> sim_;
  std::unique_ptr<TtsServer> server_;
};

TEST_F(HealthRoute, FreshReportBytes) {
  const auto reply = http_request(server_->port(), "GET", "/health?x=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "*");
  // Only what differs between runs is left open: the memory figures, which must not be zero, the
  // start time and the uptime. The test sets no zone, so both Z and a numeric offset are accepted.
  // regex_match has to cover the whole body, final newline included.
  const std::regex shape(
      R"re(\{"api_stats":\{"avg_response_time_ms":"0\.00","error_rate_percent":"0\.00","failed_requests":0,"recent_response_times_ms":\[\],"successful_requests":0,"total_requests":0\},)re"
      R"re("config_status":\{"all_required_vars_set":true,"config_error":false,"config_error_message":"\\u003cnil\\u003e"\},)re"
      R"re("errors":\{"recent_errors_count":0\},)re"
      R"re("memory":\{"goroutines":[1-9]\d*,"heap_alloc":[1-9]\d*,"heap_inuse":[1-9]\d*,"total_alloc":[1-9]\d*\},)re"
      R"re("service":"Kestrova","start_time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)","status":"ok",)re"
      R"re("uptime":"\d+ seconds","version":"2\.0\.0 \(v3 API\)"\}\n)re");
  EXPECT_TRUE(std::regex_match(reply.body, shape)) << reply.body;
  // The access log uses the short form, without a status, also with a query.
  EXPECT_TRUE(server_->wait_log("GET /health?x=1 127.0.0.1:"));
  const std::string log = server_->log();
  const auto line_start = log.find("GET /health?x=1 ");
  const std::string line = log.substr(line_start, log.find('\n', line_start) - line_start);
  // The whole line must match, and only the duration follows the port, so a status between or
  // after them would fail.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(GET /health\?x=1 127\.0\.0\.1:\d+ [0-9.]+(ns|µs|ms|s))")))
      << line;
}

TEST_F(HealthRoute, FiguresFollowTheOutcomes) {
  // One failure in three, then two, then three in three.
  ASSERT_EQ(synthesize(server_->port(), "ok", 1).status, 200);
  ASSERT_EQ(synthesize(server_->port(), "ok", 2).status, 200);
  ASSERT_EQ(synthesize(server_->port(), "[sim:no_audio] x", 3).status, 500);
  auto report = http_request(server_->port(), "GET", "/health").body;
  EXPECT_EQ(field(report, "error_rate_percent"), "\"33.33\"");
  EXPECT_EQ(field(report, "total_requests"), "3");
  EXPECT_EQ(field(report, "recent_errors_count"), "1");

  // A new server starts its counts at zero, so one success and two failures give 66.67 without the
  // three outcomes above.
  auto fresh = std::make_unique<TtsServer>(simulator_environment());
  ASSERT_EQ(synthesize(fresh->port(), "ok", 1).status, 200);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(synthesize(fresh->port(), "[sim:status code=500] x", 1).status, 500);
  EXPECT_EQ(field(http_request(fresh->port(), "GET", "/health").body, "error_rate_percent"),
            "\"66.67\"");
  // The new server is started before the assignment destroys the old one, so for a moment both
  // run.
  fresh = std::make_unique<TtsServer>(simulator_environment());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(synthesize(fresh->port(), "[sim:empty] x", 1).status, 500);
  EXPECT_EQ(field(http_request(fresh->port(), "GET", "/health").body, "error_rate_percent"),
            "\"100.00\"");
}

TEST_F(HealthRoute, RingsCapAfterManyOutcomes) {
  // The two loops send 107 syntheses, and each address carries at most two of them: 0 to 11 appear
  // in both loops, the rest once.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(synthesize(server_->port(), "[sim:status code=500] x", i).status, 500);
  }
  for (int i = 0; i < 95; ++i) {
    ASSERT_EQ(synthesize(server_->port(), "ok", i).status, 200)
        << "request " << i << "\nserver log:\n"
        << server_->log() << "\nsimulator log:\n"
        << sim_->process().stderr_text();
  }
  const auto report = http_request(server_->port(), "GET", "/health").body;
  EXPECT_EQ(field(report, "failed_requests"), "12");
  // The list of recent errors stops at 10, while failed_requests goes on to 12 and total_requests
  // to 12 + 95 = 107.
  EXPECT_EQ(field(report, "recent_errors_count"), "10");
  EXPECT_EQ(field(report, "total_requests"), "107");
  const std::string times = field(report, "recent_response_times_ms");
  // A list of n times has n - 1 commas, so 99 commas mean that 100 of the 107 times were kept.
  EXPECT_EQ(std::count(times.begin(), times.end(), ',') + 1, 100) << times;
}

TEST(HealthConfiguration, IncompleteConfigurationAnswers503WithTheErrorInRawUtf8) {
  auto env = base_environment();
  // Two of the three required variables are given, so the message must name the speaker alone.
  env["BYTEDANCE_TTS_API_KEY"] = "k";
  env["BYTEDANCE_TTS_RESOURCE_ID"] = "r";
  TtsServer server(env, ServerBuild::Default);
  const auto reply = http_request(server.port(), "GET", "/health");
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(
      reply.body.find(
          R"("config_status":{"all_required_vars_set":false,"config_error":true,"config_error_message":"缺少必需的环境变量: [BYTEDANCE_TTS_SPEAKER]"})"),
      std::string::npos)
      << reply.body;
  EXPECT_NE(reply.body.find(R"("status":"configuration_error")"), std::string::npos);
  // The address follows the path directly, so a 503 report is logged in the short form too.
  EXPECT_TRUE(server.wait_log("GET /health 127.0.0.1:"));
}

TEST(HealthTimeZone, StartTimeCarriesTheLocalOffset) {
  // The suffixes end in a quote because field keeps the quotes of a string. The first pair spells
  // out its type so that the list's element type can be deduced.
  for (const auto& [zone, suffix] :
       {std::pair<std::string, std::string>{"UTC", "Z\""}, {"Asia/Shanghai", "+08:00\""}}) {
    auto env = base_environment();
    // The zone goes into the server's environment map; the test process keeps its own.
    env["TZ"] = zone;
    TtsServer server(env, ServerBuild::Default);
    const std::string start =
        field(http_request(server.port(), "GET", "/health").body, "start_time");
    // The size check requires some text before the suffix, so a value made of the suffix alone
    // fails.
    EXPECT_TRUE(start.size() > suffix.size() && start.ends_with(suffix)) << zone << " " << start;
  }
}

TEST(RootRedirect, FoundWithAFixedLocation) {
  TtsServer server(base_environment(), ServerBuild::Default);
  // Both targets must give the same Location, so the query is dropped and not passed on to
  // /health.
  for (const char* target : {"/", "/?a=b"}) {
    const auto reply = http_request(server.port(), "GET", target);
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.header("Location").value_or(""), "/health");
    EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(reply.body, "<a href=\"/health\">Found</a>.\n\n");
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "*");
  }
  // Waiting for the second request's line comes first, so that the log read below already reaches
  // that far.
  EXPECT_TRUE(server.wait_log("GET /?a=b 127.0.0.1:"));
  EXPECT_NE(server.log().find(" 302 "), std::string::npos);
}

}  // namespace
}  // namespace kestrova::testing
