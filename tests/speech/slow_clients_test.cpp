// Slow clients hold no concurrency slot: a slot is taken only for the synthesis itself, after
// the body has been read and checked, and given back when the synthesis ends, before the reply
// is written. What slow clients hold instead is counted in bytes against two budgets (bodies
// being read, replies being written); past either, new requests get the busy reply.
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

TEST_F(SlowClients, RepliesThatAreNotReadHoldNoSlot) {
  auto& server = start();
  // Ten callers ask for 16 MiB of audio each and never read it: more than the socket buffers
  // take, so each reply is still being written while the probe below is served.
  std::vector<std::unique_ptr<RawConnection>> readers;
  const std::string big = speech_body("[sim:perf chunks=32 size=524288] big");
  for (int i = 0; i < 10; ++i) {
    readers.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(readers.back()->send(speech_head(big.size()) + big));
  }
  // 160 MiB of audio go through the server first: under ThreadSanitizer, beside other tests,
  // that alone can take most of the usual 20 s.
  ASSERT_TRUE(eventually(
      [&] {
        // The heads first: a page fetched before the last of them arrived may show none in
        // flight because they had not started yet.
        if (sim_->heads() != 10) return false;
        return metrics().find("kestrova_syntheses_in_flight 0\n") != std::string::npos;
      },
      60s))
      << metrics();
  EXPECT_EQ(server.log_count("POST /v1/audio/speech 127.0.0.1:"), 0u)
      << "a reply was written whole";
  const auto reply = post_speech_body(server.port(), speech_body("served meanwhile"));
  // The refusal's cause is on the metrics page.
  EXPECT_EQ(reply.status, 200) << reply.body << metrics();
  // The ten replies are whole once they are read.
  for (auto& c : readers) {
    const auto whole = c->read_reply(30s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), 16u * 1048576u);
  }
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

TEST_F(SlowClients, TheReplyBudgetIsReachedAndRecovered) {
  auto& server = start(ServerBuild::SmallBudgets);  // 8 MiB of replies
  const std::string big = speech_body("[sim:perf chunks=20 size=524288] big");
  auto reader = std::make_unique<RawConnection>(server.port());
  ASSERT_TRUE(reader->send(speech_head(big.size()) + big));
  // Ten MiB waiting for a reader that does not read: every new request is busy.
  ASSERT_TRUE(eventually([&] {
    const auto reply = post_speech_body(server.port(), speech_body("no room"));
    return reply.status == 503 && reply.body == kBusy;
  })) << server.log();
  EXPECT_TRUE(server.wait_log("警告: 已达到最大并发请求数限制，拒绝请求 - 客户端IP: 127.0.0.1\n"));
  const auto whole = reader->read_reply(30s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 10u * 1048576u);
  ASSERT_TRUE(eventually([&] {
    return post_speech_body(server.port(), speech_body("again")).status == 200;
  })) << server.log();
}

}  // namespace
}  // namespace kestrova::testing
