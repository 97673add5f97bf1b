// Graceful shutdown of the real binary, and the read and write limits around a synthesis
// (short-limit build: read 1.5 s, write 2.5 s, idle 2 s).
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

std::string speech_request(const std::string& input) {
  const std::string body = "{\"input\":\"" + input + "\"}";
  return "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class SignalShutdown : public ::testing::TestWithParam<int> {};

TEST_P(SignalShutdown, IdleServerExitsGracefullyWithStatus0) {
  TtsServer server(base_environment(), ServerBuild::Default);
  RawConnection idle(server.port());  // an idle connection does not hold the shutdown up
  ASSERT_TRUE(idle.send("GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(idle.read_reply(5s));
  server.process().signal(GetParam());
  const auto status = server.process().wait_exit(4s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string log = server.log();
  const auto shutting = log.find("Shutting down server...\n");
  ASSERT_NE(shutting, std::string::npos);
  EXPECT_NE(log.find("Server exited gracefully\n", shutting), std::string::npos);
  EXPECT_TRUE(idle.wait_closed(1s));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalShutdown, ::testing::Values(SIGINT, SIGTERM));

TEST(Shutdown, SynthesisInProgressGetsItsReplyAndFurtherSignalsChangeNothing) {
  auto sim = start_sim_for_server();
  TtsServer server(simulator_environment());
  RawConnection client(server.port());
  ASSERT_TRUE(client.send(speech_request("[sim:header_delay ms=1500] finishing")));
  for (int i = 0; i < 300 && sim->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  server.process().signal(SIGTERM);
  ASSERT_TRUE(server.wait_log("Shutting down server...\n"));
  server.process().signal(SIGINT);
  server.process().signal(SIGTERM);
  // New connections are soon no longer accepted (the listener closes right after that line).
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    try {
      RawConnection probe(server.port());
      std::this_thread::sleep_for(5ms);
    } catch (const std::runtime_error&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  auto reply = client.read_reply(10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Connection").value_or(""), "close");
  const auto status = server.process().wait_exit(6s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(server.log().find("Server exited gracefully\n"), std::string::npos);
  EXPECT_EQ(server.log_count("Shutting down server..."), 1u);
}

TEST(Shutdown, GraceRunsOutAfterFiveSeconds) {
  auto sim = start_sim_for_server();
  TtsServer server(simulator_environment());
  RawConnection client(server.port());
  ASSERT_TRUE(client.send(speech_request("[sim:hold] never done in time")));
  for (int i = 0; i < 300 && sim->held() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sim->held(), 1);
  const auto signalled = std::chrono::steady_clock::now();
  server.process().signal(SIGINT);
  const auto status = server.process().wait_exit(10s);
  const auto waited = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_GE(waited, 4900ms);
  EXPECT_NE(server.log().find("Server forced to shutdown: context deadline exceeded\n"),
            std::string::npos);
  sim->release_held();
}

TEST(Limits, BodyNotCompleteInTimeFailsTheReadAndIsAnswered) {
  auto sim = start_sim_for_server();
  TtsServer server(simulator_environment(), ServerBuild::ShortLimits);
  RawConnection client(server.port());
  ASSERT_TRUE(
      client.send("POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{\"in"));
  auto reply = client.read_reply(6s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, "Failed to read request body\n");
  EXPECT_TRUE(sim->requests().empty());
}

TEST(Limits, ReplyPastTheWriteLimitIsNeverDeliveredYetCountsAsSuccess) {
  auto sim = start_sim_for_server();
  TtsServer server(simulator_environment(), ServerBuild::ShortLimits);
  RawConnection client(server.port());
  ASSERT_TRUE(client.send(speech_request("[sim:header_delay ms=3000] too slow")));
  std::string received;
  EXPECT_TRUE(client.wait_closed(10s, &received));
  EXPECT_EQ(received, "");
  ASSERT_TRUE(server.wait_log("POST /v1/audio/speech 127.0.0.1:"));
  EXPECT_NE(server.log().find(" 200 "), std::string::npos);
  const auto health = http_request(server.port(), "GET", "/health");
  EXPECT_NE(health.body.find("\"successful_requests\":1"), std::string::npos) << health.body;
}

}  // namespace
}  // namespace kestrova::testing
