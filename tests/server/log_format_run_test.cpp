// The log format of a whole run of the server binary: with KESTROVA_LOG_FORMAT=json every
// line (start-up, access, speech, refusals, failures, shutdown) is one JSON object with the
// agreed fields and the text line's message, access lines carry the request's figures, and
// the synthesis's lines its request id and the vendor's log id.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

const std::string kKey = "caller-key-0123456789";
const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";

struct RunLog {
  std::string log;
  std::string okRequestId;  // the X-Request-Id of the synthesis that succeeded
};

// One run: a start, a synthesis, a health check, a caller without a key, malformed JSON, a
// vendor failure, a rate refusal, and a stop.
RunLog runOnce(const std::string& format) {
  auto env = simulator_environment();
  env["OPENAI_TTS_API_KEY"] = kKey;
  env["KESTROVA_RATE_LIMIT"] = "4";
  if (!format.empty()) env["KESTROVA_LOG_FORMAT"] = format;
  TtsServer server(env);
  const std::vector<std::string> auth = {"Authorization: Bearer " + kKey};
  std::vector<std::string> traced = auth;
  traced.push_back("traceparent: 00-" + kTrace + "-00f067aa0ba902b7-01");
  const auto ok = http_request(server.port(), "POST", "/v1/audio/speech?v=1", traced,
                               R"({"input":"你好"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 200);
  EXPECT_EQ(http_request(server.port(), "POST", "/v1/audio/speech", {}, R"({"input":"x"})").status,
            401);
  EXPECT_EQ(http_request(server.port(), "POST", "/v1/audio/speech", auth, "{").status, 400);
  // A parent id of zeros: no trace context.
  std::vector<std::string> untraced = auth;
  untraced.push_back("traceparent: 00-" + kTrace + "-0000000000000000-01");
  EXPECT_EQ(http_request(server.port(), "POST", "/v1/audio/speech", untraced,
                         R"({"input":"[sim:status code=500] x"})")
                .status,
            500);
  int refused = 0;
  for (int i = 0; i < 8 && refused == 0; ++i) {
    refused += http_request(server.port(), "POST", "/v1/audio/speech", auth, "{").status == 429;
  }
  EXPECT_EQ(refused, 1);
  server.process().signal(SIGTERM);
  EXPECT_TRUE(server.process().wait_exit(10s).has_value());
  return {server.log(), ok.header("X-Request-Id").value_or("")};
}

std::vector<std::string> linesOf(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What is left of a message when the figures that differ between runs are taken out.
std::string normalized(std::string text) {
  static const std::regex varying(
      R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9.]+(ns|µs|ms|s)|[0-9]+)");
  return std::regex_replace(text, varying, "#");
}

TEST(LogFormatRun, EveryJsonLineCarriesTheFieldsAndTheTextLinesMessage) {
  auto sim = start_sim_for_server();
  const RunLog text = runOnce("");
  const RunLog json = runOnce("json");
  for (const auto& request : sim->requests()) {
    EXPECT_FALSE(request.header("traceparent").has_value()) << "the vendor request is unchanged";
  }

  // The text run's messages, "file:line: message", without the time; but the line that names
  // the vendor's id of a failed exchange, which the JSON lines carry as an attribute instead.
  std::vector<std::string> expected;
  const std::regex textLine(R"(^\[TTS-Server\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  int logIdLines = 0;
  for (const std::string& line : linesOf(text.log)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, textLine)) << line;
    if (line.find(": TTS vendor log id: sim-") != std::string::npos) {
      ++logIdLines;
      continue;
    }
    expected.push_back(normalized(m[1]));
  }
  EXPECT_EQ(logIdLines, 1) << "one failed exchange";
  EXPECT_EQ(json.log.find("TTS vendor log id"), std::string::npos);

  std::vector<std::string> got;
  const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$)");
  int accessLines = 0;
  bool okLineSeen = false;
  bool failureLineHasId = false;
  bool warned = false;
  for (const std::string& line : linesOf(json.log)) {
    SCOPED_TRACE(line);
    EXPECT_LT(line.size(), std::size_t{PIPE_BUF});
    bj::error_code ec;
    const bj::value v = bj::parse(line, ec);
    ASSERT_FALSE(ec);
    const bj::object& o = v.as_object();
    EXPECT_TRUE(std::regex_match(std::string(o.at("timestamp").as_string()), time));
    const std::string level(o.at("severity_text").as_string());
    EXPECT_TRUE(level == "info" || level == "warn" || level == "error");
    const bj::object& a = o.at("attributes").as_object();
    const std::string body(o.at("body").as_string());
    // Only the lines of the request with a valid traceparent carry its trace.
    const bool okRequest = a.contains("kestrova.request_id") &&
                           a.at("kestrova.request_id").as_string() == json.okRequestId;
    EXPECT_EQ(o.contains("trace_id"), okRequest);
    if (okRequest) {
      EXPECT_EQ(o.at("trace_id").as_string(), kTrace);
    }
    got.push_back(normalized(std::string(a.at("code.file.path").as_string()) + ":" +
                             std::to_string(a.at("code.line.number").as_int64()) + ": " + body));
    if (body.starts_with("警告")) {
      EXPECT_EQ(level, "warn");
      warned = true;
    }
    if (body.starts_with("TTS service error") || body.starts_with("TTS synthesis completed")) {
      EXPECT_EQ(level, body.starts_with("TTS service error") ? "error" : "info");
      // The simulator's X-Tt-Logid names the exchange's request id.
      ASSERT_TRUE(a.contains("kestrova.request_id"));
      ASSERT_TRUE(a.contains("kestrova.vendor.log_id"));
      EXPECT_EQ(a.at("kestrova.vendor.log_id").as_string(),
                "sim-" + std::string(a.at("kestrova.request_id").as_string()));
      failureLineHasId = failureLineHasId || body.starts_with("TTS service error");
    }
    if (a.contains("http.request.method")) {
      ++accessLines;
      EXPECT_EQ(a.at("client.address").as_string(), "127.0.0.1");
      EXPECT_GT(a.at("client.port").as_int64(), 0);
      EXPECT_GE(a.at("http.server.request.duration").to_number<double>(), 0.0);
      EXPECT_EQ(body.find(std::string(a.at("http.request.method").as_string()) + " " +
                          std::string(a.at("url.path").as_string())),
                0u);
      if (a.at("url.path") == "/v1/audio/speech" && a.contains("url.query")) {
        EXPECT_EQ(a.at("url.query").as_string(), "v=1");
        EXPECT_EQ(a.at("http.response.status_code").as_int64(), 200);
        EXPECT_EQ(a.at("kestrova.request_id").as_string(), json.okRequestId);
        EXPECT_GT(a.at("http.response.body.size").as_int64(), 44);
        okLineSeen = true;
      }
      if (a.at("url.path") == "/health") {
        EXPECT_FALSE(a.contains("http.response.status_code"));
      }
    }
  }
  EXPECT_GE(accessLines, 6);
  EXPECT_TRUE(okLineSeen);
  EXPECT_TRUE(failureLineHasId);
  EXPECT_TRUE(warned);
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(text.log.starts_with("{") || text.log.find("\n{") != std::string::npos)
      << "the text run writes no JSON line";
}

TEST(LogFormatRun, AnUnknownFormatIsTheConfigurationError) {
  auto sim = start_sim_for_server();
  auto env = simulator_environment();
  env["KESTROVA_LOG_FORMAT"] = "yaml";
  TtsServer server(env);
  ASSERT_TRUE(server.wait_log("警告: 配置初始化失败: KESTROVA_LOG_FORMAT must be text or json"));
  EXPECT_EQ(http_request(server.port(), "POST", "/v1/audio/speech", {}, R"({"input":"x"})").status,
            503);
  EXPECT_TRUE(server.log().starts_with("[TTS-Server] ") &&
              server.log().find("\n{") == std::string::npos)
      << "its lines stay text";
}

}  // namespace
}  // namespace kestrova::testing
