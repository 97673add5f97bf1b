// Slow senders hold no concurrency slot: a slot is taken only for the synthesis itself, after
// the body has been read and checked. What slow senders hold instead is counted in bytes
// against the body budget; past it, new requests get the busy reply. (Slow readers and the
// reply budget: stream_pace_test.cpp.)
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/speech/speech_posts.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Connections that each send a head and the first `sent` bytes of a body of `length`, then
// wait; they leave when this is destroyed.
std::vector<std::unique_ptr<RawConnection>> stalled_bodies(int port, int count, std::size_t length,
                                                           std::size_t sent) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  const std::string body = speech_body("stalled", std::string(length, 'x'));
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port));
    EXPECT_TRUE(connections.back()->send(speech_head(body.size()) + body.substr(0, sent)));
  }
  return connections;
}

const char* const kBusy =
    R"({"error":{"code":"max_concurrent_requests","message":"Server is busy, maximum concurrent requests reached. Please try again later.","type":"concurrency_limit_error"}})"
    "\n";

class SlowClients : public ::testing::Test {
 protected:
  void SetUp() override { sim_ = start_sim_for_server(); }
  TtsServer& start(ServerBuild build = ServerBuild::Simulator) {
    auto env = simulator_environment();
    // Emplaced, not assigned: GCC 12 at -O3 warns falsely (-Wrestrict) about the assignment.
    env.emplace("KESTROVA_METRICS", "1");
    server_ = std::make_unique<TtsServer>(std::move(env), build);
    return *server_;
  }
  std::string metrics() { return http_request(server_->port(), "GET", "/metrics").body; }

  std::unique_ptr<VendorSim> sim_;
  std::unique_ptr<TtsServer> server_;
};

TEST_F(SlowClients, HalfSentBodiesHoldNoSlot) {
  auto& server = start();
  // Ten senders that stop after nine bytes of a hundred-byte body, as long as they like.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 10; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(stalled.back()->send(speech_head(100) + std::string(9, '{')));
  }
  const auto reply = post_speech_body(server.port(), speech_body("served meanwhile"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(server.log_count("已达到最大并发请求数限制"), 0u) << server.log();
}

TEST_F(SlowClients, ABusyRequestIsRefusedOnlyOnceItsBodyHasBeenChecked) {
  auto& server = start();
  std::vector<std::unique_ptr<RawConnection>> held;
  const std::string body = speech_body("[sim:hold] held");
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(held.back()->send(speech_head(body.size()) + body));
  }
  ASSERT_TRUE(eventually([&] { return sim_->held() == 10; }));
  // With every slot taken, a bad body is still told what is wrong with it; a good one is busy.
  EXPECT_EQ(post_speech_body(server.port(), "{").status, 400);
  EXPECT_EQ(post_speech_body(server.port(), speech_body("")).status, 400);
  const auto busy = post_speech_body(server.port(), speech_body("eleventh"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, kBusy);
  sim_->release_held();
}

TEST_F(SlowClients, TheBodyBudgetIsReachedAndRecovered) {
  auto& server = start(ServerBuild::SmallBudgets);  // 4 MiB of bodies
  // Four bodies of a megabyte, each stalled 16 KiB short of its end, hold most of the budget.
  auto stalled = stalled_bodies(server.port(), 4, 1000000, 1000000 - 16384);
  ASSERT_TRUE(eventually([&] {
    // A body as large as the rest of the budget finds no room.
    return post_speech_body(server.port(), speech_body("no room", std::string(300000, 'p')))
               .status == 503;
  })) << server.log();
  EXPECT_NE(metrics().find(R"(kestrova_refusals_total{cause="busy_memory"})"), std::string::npos);
  // A small one still fits, and is served.
  EXPECT_EQ(post_speech_body(server.port(), speech_body("small")).status, 200);
  stalled.clear();
  ASSERT_TRUE(eventually([&] {
    return post_speech_body(server.port(), speech_body("room again", std::string(300000, 'p')))
               .status == 200;
  })) << server.log();
}

}  // namespace
}  // namespace kestrova::testing
