// Graceful shutdown of the real binary, and the read and write limits around a synthesis
// (short-limit build: read 1.5 s, write 2.5 s, idle 2 s), and the release of connections.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

// Peers that never close their end must not keep their sockets: the read or idle limit and
// then the linger after the server's last reply are each bounded.
TEST(Limits, ConnectionsAreReleasedWhateverThePeerDoes) {
  TtsServer server(simulator_environment(), ServerBuild::ShortLimits);
  const pid_t pid = server.process().pid();
  const std::size_t before = open_descriptors(pid);
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (int i = 0; i < 200; ++i) peers.push_back(std::make_unique<RawConnection>(server.port()));
  for (int i = 0; i < 50; ++i) {
    peers.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(peers.back()->send(
        "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nContent-Length: 5000000\r\n\r\n"));
  }
  // (`before` may still count the start-up probe's connection, lingering.)
  for (int i = 0; i < 100 && open_descriptors(pid) < before + 240; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(open_descriptors(pid), before + 240);
  // Read limit 1.5 s, then at most 2 s of linger; nothing here ever closes from our side.
  std::size_t now = open_descriptors(pid);
  for (int i = 0; i < 100 && now > before; ++i) {
    std::this_thread::sleep_for(100ms);
    now = open_descriptors(pid);
  }
  EXPECT_LE(now, before);
  // Each body-header peer got its 413, announced as the last reply of its connection.
  for (std::size_t i = 200; i < peers.size(); ++i) {
    auto reply = peers[i]->read_reply(1s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_EQ(reply->header("Connection").value_or(""), "close");
  }
}

// The write limit bounds the writing of the reply, not the wait for the vendor: a synthesis
// that ends within the vendor cap is delivered, and the cap still ends a longer one.
TEST(Limits, SynthesisSlowerThanTheWriteLimitIsDeliveredAndTheVendorCapStillHolds) {
  auto sim = start_sim_for_server();
  auto env = simulator_environment();
  env["BYTEDANCE_TTS_TIMEOUT"] = "45s";  // so the client's own 30 s cap is what ends the long one
  TtsServer server(env);
  RawConnection slow(server.port());
  RawConnection too_slow(server.port());
  ASSERT_TRUE(slow.send(speech_request("[sim:header_delay ms=16500] slow but in time")));
  ASSERT_TRUE(too_slow.send(speech_request("[sim:header_delay ms=34000] past the cap")));

  auto reply = slow.read_reply(25s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Length").value_or(""), std::to_string(reply->body.size()));
  EXPECT_EQ(reply->body.substr(0, 4), "RIFF");

  auto failed = too_slow.read_reply(25s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "TTS synthesis failed\n");
  // Log lines are written by their own thread, so the line may follow the reply.
  EXPECT_TRUE(server.wait_log("http post fail: "));
  EXPECT_EQ(server.log_count("http post fail: "), 1u);

  const auto health = http_request(server.port(), "GET", "/health");
  EXPECT_NE(health.body.find("\"successful_requests\":1"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"failed_requests\":1"), std::string::npos) << health.body;
}

// A client that stops reading is still cut off once the writing has taken the write limit, and
// its reply is recorded as cut.
TEST(Limits, ClientThatStopsReadingIsCutOffWithinTheWriteLimit) {
  auto sim = start_sim_for_server();
  TtsServer server(simulator_environment(), ServerBuild::ShortLimits);
  RawConnection client(server.port());
  // 48 MiB of audio: far more than the loopback socket buffers take.
  ASSERT_TRUE(client.send(speech_request("[sim:perf chunks=96 size=524288] big")));
  const auto sent = std::chrono::steady_clock::now();
  // The handler returns (and logs) once the write has failed, while we still read nothing.
  ASSERT_TRUE(server.wait_log("POST /v1/audio/speech 127.0.0.1:", 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 12s);
  std::string received;
  EXPECT_TRUE(client.wait_closed(10s, &received));
  const auto length_at = received.find("Content-Length: 50331648\r\n");
  EXPECT_NE(length_at, std::string::npos);
  EXPECT_LT(received.size(), 48u * 1024 * 1024);
  // A cut reply, not a served one.
  EXPECT_TRUE(server.wait_log("警告: 客户端读取过慢，回复已中断 - 客户端IP: 127.0.0.1\n")) << server.log();
  const auto health = http_request(server.port(), "GET", "/health");
  EXPECT_NE(health.body.find("\"failed_requests\":1,"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"successful_requests\":0,"), std::string::npos) << health.body;
}

}  // namespace
}  // namespace kestrova::testing
