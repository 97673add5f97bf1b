// The CORS and access-log middlewares on a whole service in the test process: headers on every
// routed reply, preflight answered without the handler, and one log line per routed request.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "server/middleware.h"
#include "tests/support/fake_exchange.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Every routed reply; a preflight alone may be cached, so only it carries a max age.
void expect_cors(const HttpReply& reply, bool preflight = false) {
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin").value_or(""), "*");
  EXPECT_EQ(reply.header("Access-Control-Allow-Methods").value_or(""), "GET, POST, OPTIONS");
  EXPECT_EQ(reply.header("Access-Control-Allow-Headers").value_or(""),
            "Content-Type, Authorization");
  EXPECT_EQ(reply.header("Access-Control-Expose-Headers").value_or(""), "X-Request-Id");
  EXPECT_EQ(reply.header("Access-Control-Max-Age"),
            preflight ? std::optional<std::string>("600") : std::nullopt);
}

TEST(Middleware, CorsOnEveryRoutedReplyAndOneLogLineEach) {
  auto sim = start_sim_for_server();
  auto env = simulator_environment();
  env["OPENAI_TTS_API_KEY"] = "good";
  InProcessService server(sim->port(), env);
  const int port = server.port();

  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string log;  // the start of the expected line, up to the peer
  };
  const std::vector<Case> cases = {
      {"POST",
       "/v1/audio/speech?v=1",
       {"Authorization: Bearer good"},
       R"({"input":"hi"})",
       200,
       "POST /v1/audio/speech?v=1 127.0.0.1:"},
      {"POST",
       "/v1/audio/speech",
       {},
       R"({"input":"hi"})",
       401,
       "POST /v1/audio/speech 127.0.0.1:"},
      {"POST",
       "/v1/audio/speech",
       {"Authorization: Bearer good"},
       "{}",
       400,
       "POST /v1/audio/speech 127.0.0.1:"},
      {"GET", "/", {}, "", 302, "GET / 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + std::to_string(c.status));
    const auto reply = http_request(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    expect_cors(reply);
  }
  // A line is written once the handler has returned, which can be after the client has read
  // the reply and sent its next request: so each line is waited for, in no particular order.
  for (const auto& c : cases) {
    const std::regex line(
        std::regex_replace(c.log, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)") + R"(\d+ )" +
        std::to_string(c.status) + R"( [0-9.]+(ns|µs|ms|s|m)[0-9.ms]*\n)");
    const bool logged = server.wait_log_where(
        [&](const std::string& log) { return std::regex_search(log, line); }, 10s);
    EXPECT_TRUE(logged) << c.log << " " << c.status << "\n" << server.log();
  }
  // The successful synthesis's line covers the vendor exchange, so it cannot read 0s.
  EXPECT_EQ(server.log().find(" 200 0s"), std::string::npos);
}

TEST(Middleware, PreflightIsAnsweredWithoutTheHandlerOrALogLine) {
  auto sim = start_sim_for_server();
  auto env = simulator_environment();
  env["OPENAI_TTS_API_KEY"] = "good";  // a preflight carries no key and still passes
  InProcessService server(sim->port(), env);
  const auto reply =
      http_request(server.port(), "OPTIONS", "/v1/audio/speech",
                   {"Origin: https://example.test", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  expect_cors(reply, /*preflight=*/true);
  const auto health = http_request(server.port(), "GET", "/health");
  EXPECT_NE(health.body.find("\"total_requests\":0"), std::string::npos);
  expect_cors(health);
  ASSERT_TRUE(server.wait_log("GET /health "));
  EXPECT_EQ(server.log().find("OPTIONS"), std::string::npos);
  EXPECT_TRUE(sim->requests().empty());
}

// Both middlewares hand a gathered write on as its pieces: a join on the way would cost a
// copy of the whole reply.
TEST(Middleware, GatheredWritesReachTheServerAsPieces) {
  const server::Handler handler = server::corsMiddleware(server::loggingMiddleware(
      [](server::ResponseWriter& w, server::Request&) -> server::Awaitable<void> {
        const std::string_view pieces[] = {"RIFF", "-", "audio"};
        (void)co_await w.write_gathered(pieces);
      }));
  FakeWriter w;
  FakeRequest r;
  r.method_text = "GET";
  r.target_text = r.path_text = "/audio";
  run_to_end(handler(w, r));
  EXPECT_EQ(w.gathered(), std::vector<std::size_t>{3});
  EXPECT_EQ(w.body(), "RIFF-audio");
}

}  // namespace
}  // namespace kestrova::testing
