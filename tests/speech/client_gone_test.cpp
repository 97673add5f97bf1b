// A synthesis whose client closes its connection is cancelled: the vendor exchange ends at
// once, the slot and the vendor connection are given back, and the failure is recorded as the
// client's. A whole service in the test process against the simulator, whose "hold" scenario keeps an exchange
// open until it is released or its client leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/speech/speech_posts.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

HttpReply post(int port, const std::string& input) {
  return post_speech_body(port, speech_body(input));
}

class ClientGone : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = start_sim_for_server();
    auto env = simulator_environment();
    // Emplaced, not assigned: GCC 12 at -O3 warns falsely (-Wrestrict) about the assignment.
    env.emplace("KESTROVA_METRICS", "1");
    server_ = std::make_unique<InProcessService>(sim_->port(), std::move(env));
  }
  void TearDown() override {
    if (sim_) sim_->release_held();
  }

  // The access-log line of a speech request follows its handler's end.
  std::size_t speech_lines() { return server_->log_count("POST /v1/audio/speech 127.0.0.1:"); }

  std::unique_ptr<VendorSim> sim_;
  std::unique_ptr<InProcessService> server_;
};

TEST_F(ClientGone, AbandonedSynthesesAreCancelledAndGiveTheirSlotsBack) {
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(clients.back()->send(speech_request_for("[sim:hold] abandoned")));
  }
  ASSERT_TRUE(eventually([&] { return sim_->held() == 10; }));
  EXPECT_EQ(post(server_->port(), "refused while all slots are held").status, 503);

  const auto closed = std::chrono::steady_clock::now();
  clients.clear();  // every client leaves while its synthesis is held at the vendor
  // Without cancellation the vendor would hold these for two minutes, and so the slots.
  ASSERT_TRUE(eventually([&] { return sim_->abandoned() == 10; })) << server_->log();
  ASSERT_TRUE(eventually([&] { return speech_lines() == 11; })) << server_->log();
  const auto reply = post(server_->port(), "admitted again");
  const auto admitted = std::chrono::steady_clock::now();
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::printf("RELIABILITY test=abandoned_slots seconds_to_admission=%.3f\n",
              std::chrono::duration<double>(admitted - closed).count());

  // Each vendor request went out once; the aborted connections were not reused.
  EXPECT_EQ(sim_->heads(), 11);
  EXPECT_EQ(sim_->requests().size(), 11u);
  EXPECT_EQ(sim_->connections_accepted(), 11);

  const std::string log = server_->log();
  EXPECT_EQ(server_->log_count("警告: 客户端已关闭连接，合成已取消 - 客户端IP: 127.0.0.1\n"), 10u)
      << log;
  // The access log keeps the status of the failure reply that had nowhere to go.
  EXPECT_EQ(server_->log_count(" 500 "), 10u) << log;
  // No line blames the vendor for it.
  EXPECT_EQ(server_->log_count("http post fail"), 0u) << log;
  EXPECT_EQ(server_->log_count("read stream fail"), 0u) << log;

  const auto health = http_request(server_->port(), "GET", "/health");
  EXPECT_NE(health.body.find(R"("failed_requests":10)"), std::string::npos) << health.body;
  EXPECT_NE(health.body.find(R"("recent_errors_count":10)"), std::string::npos) << health.body;
  const auto metrics = http_request(server_->port(), "GET", "/metrics");
  EXPECT_NE(metrics.body.find(R"(kestrova_synthesis_failures_total{cause="client_closed"} 10)"),
            std::string::npos)
      << metrics.body;
}

TEST_F(ClientGone, AClientThatLeavesMidStreamCancelsTheRestAndTheConnectionIsNotPooled) {
  ASSERT_EQ(post(server_->port(), "warm a vendor connection").status, 200);
  ASSERT_EQ(sim_->connections_accepted(), 1);
  {
    RawConnection c(server_->port());
    // A hundred records 200 ms apart: the vendor would stream for 20 s.
    ASSERT_TRUE(c.send(speech_request_for("[sim:perf chunks=100 size=4096 delay_ms=200] slow")));
    ASSERT_TRUE(eventually([&] { return sim_->heads() == 2; }));
    std::this_thread::sleep_for(500ms);  // a few records in
  }
  ASSERT_TRUE(eventually([&] { return speech_lines() == 2; })) << server_->log();
  EXPECT_EQ(server_->log_count("警告: 客户端已关闭连接，合成已取消"), 1u) << server_->log();
  // The half-read connection was closed, not pooled: the next synthesis opens another.
  ASSERT_EQ(post(server_->port(), "after the abandoned one").status, 200);
  EXPECT_EQ(sim_->connections_accepted(), 2);
}

TEST_F(ClientGone, PipelinedBytesAreNotAClose) {
  RawConnection c(server_->port());
  ASSERT_TRUE(c.send(speech_request_for("[sim:hold] first")));
  ASSERT_TRUE(eventually([&] { return sim_->held() == 1; }));
  // The next request arrives while the first is being synthesised, then the first is released.
  ASSERT_TRUE(c.send(speech_request_for("second")));
  std::this_thread::sleep_for(100ms);
  sim_->release_held();
  const auto first = c.read_reply(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->has_header("Connection")) << first->raw.substr(0, 400);
  const auto second = c.read_reply(20s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(server_->log_count("合成已取消"), 0u) << server_->log();
}

TEST_F(ClientGone, AHalfClosedClientCountsAsGone) {
  RawConnection c(server_->port());
  ASSERT_TRUE(c.send(speech_request_for("[sim:hold] half closed")));
  ASSERT_TRUE(eventually([&] { return sim_->held() == 1; }));
  c.shutdown_write();
  ASSERT_TRUE(eventually([&] { return sim_->abandoned() == 1; })) << server_->log();
  // What the server still sends is the failure reply, and it closes the connection after it.
  std::string received;
  EXPECT_TRUE(c.wait_closed(10s, &received));
  EXPECT_NE(received.find("HTTP/1.1 500 "), std::string::npos) << received;
  EXPECT_NE(received.find("Connection: close"), std::string::npos) << received;
}

}  // namespace
}  // namespace kestrova::testing
