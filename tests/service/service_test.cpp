// The Service as one object: it serves a whole service in this process on a port of its own,
// two of them keep apart, and building, starting and stopping it leaves neither a thread nor
// (under the sanitizers) a leak or a race behind, also when requests outlive the grace or a
// fleet gate renews its leases on a Redis store.
#include "service/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/speech/speech_posts.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/redis_server.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Threads of this process now.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

std::string healthOf(int port) { return http_request(port, "GET", "/health").body; }

std::string refusalsOf(int port, const std::string& cause) {
  const std::string page = http_request(port, "GET", "/metrics").body;
  const std::string name = "kestrova_refusals_total{cause=\"" + cause + "\"} ";
  const auto at = page.find(name);
  return at == std::string::npos ? "missing"
                                 : page.substr(at + name.size(), page.find('\n', at) - at -
                                                                     name.size());
}

TEST(InProcessService, ServesSpeechAndHealthOnAPortOfItsOwn) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  InProcessService service(sim.port());
  ASSERT_NE(service.port(), 0);
  EXPECT_NE(service.log().find("配置初始化成功"), std::string::npos) << service.log();

  const HttpReply reply = post_speech_body(service.port(), speech_body("Hello"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "audio/wav");
  EXPECT_EQ(reply.body.compare(0, 4, "RIFF"), 0);
  const std::string health = healthOf(service.port());
  EXPECT_NE(health.find(R"("total_requests":1})"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("status":"ok")"), std::string::npos) << health;
  ASSERT_EQ(sim.requests().size(), 1u);

  const Status stopped = service.stop();
  EXPECT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ(service.log_count("Shutting down server...\n"), 1u);
  EXPECT_EQ(service.log_count("Server exited gracefully\n"), 1u);
}

TEST(InProcessService, TwoServicesKeepTheirOwnLimiterStatisticsAndMetrics) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  InProcessOptions options;
  options.environment["KESTROVA_RATE_LIMIT"] = "1";
  options.environment["KESTROVA_METRICS"] = "1";
  options.capture_log = false;
  InProcessService first(sim.port(), options);
  InProcessService second(sim.port(), options);
  ASSERT_NE(first.port(), second.port());

  EXPECT_EQ(post_speech_body(first.port(), speech_body("one")).status, 200);
  EXPECT_EQ(post_speech_body(first.port(), speech_body("two")).status, 429);
  EXPECT_EQ(refusalsOf(first.port(), "rate_window_local"), "1");
  EXPECT_EQ(refusalsOf(second.port(), "rate_window_local"), "0");
  EXPECT_NE(healthOf(second.port()).find(R"("total_requests":0})"), std::string::npos)
      << healthOf(second.port());

  // The second's window of the same client is its own, still empty.
  EXPECT_EQ(post_speech_body(second.port(), speech_body("three")).status, 200);
  EXPECT_NE(healthOf(first.port()).find(R"("total_requests":1})"), std::string::npos);
  EXPECT_NE(healthOf(second.port()).find(R"("total_requests":1})"), std::string::npos);
}

TEST(ServiceLifetime, BuiltStartedAndStoppedAHundredTimesLeavesNoThread) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  InProcessOptions options;
  options.capture_log = false;
  options.environment["KESTROVA_METRICS"] = "1";
  // The logger's writer and the simulator's helpers start with the first service.
  { InProcessService warm(sim.port(), options); }
  const std::size_t before = threadCount();
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    InProcessService service(sim.port(), options);
    ASSERT_EQ(http_request(service.port(), "GET", "/health").status, 200);
    // Every tenth also synthesizes, so that the workers, the vendor client and its pools
    // have been used when they go.
    if (i % 10 == 0) {
      ASSERT_EQ(post_speech_body(service.port(), speech_body("Hi")).status, 200);
    }
    const Status stopped = service.stop();
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  }
  EXPECT_EQ(threadCount(), before);
}

TEST(ServiceLifetime, StopPastTheGraceEndsTheHeldSynthesisAndLeavesNoThread) {
  auto sim = std::make_unique<VendorSim>(VendorSimOptions{.speech = "tone"});
  const std::size_t before = threadCount();
  InProcessOptions options;
  options.adjust = [](service::ServiceSettings& settings) { settings.shutdownGrace = 200ms; };
  {
    InProcessService service(sim->port(), options);
    RawConnection client(service.port());
    ASSERT_TRUE(client.send(speech_request_for("[sim:hold] never done in time")));
    ASSERT_TRUE(eventually([&] { return sim->held() == 1; }, 10s));
    const Status stopped = service.stop();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "context deadline exceeded");
    EXPECT_EQ(service.log_count("Server forced to shutdown: context deadline exceeded\n"), 1u);
    // The vendor saw its client go: the synthesis was ended, not left to its deadline.
    EXPECT_TRUE(eventually([&] { return sim->abandoned() == 1; }, 10s)) << sim->abandoned();
  }
  sim->release_held();
  sim.reset();
  EXPECT_TRUE(eventually([&] { return threadCount() <= before; }, 10s)) << threadCount();
}

// The fleet gate renews the leases it holds on the store's thread; each service here goes
// while it holds one (a synthesis held past the grace), so renewals are due as the gate and
// then its store are destroyed.
TEST(ServiceLifetime, FleetGateHoldingALeaseGoesBeforeItsRedisStore) {
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  RedisServer redis;
  InProcessOptions options;
  options.capture_log = false;
  options.environment["KESTROVA_REDIS_URL"] = redis.url(0);
  options.environment["KESTROVA_FLEET_MAX_CONCURRENT"] = "4";
  options.adjust = [](service::ServiceSettings& settings) {
    settings.fleetLeaseTtl = 60ms;  // renewed every 20 ms
    settings.shutdownGrace = 100ms;
  };
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    InProcessService service(sim.port(), options);
    RawConnection client(service.port());
    ASSERT_TRUE(client.send(speech_request_for("[sim:hold] held while the service goes")));
    ASSERT_TRUE(eventually([&] { return sim.requests().size() == i + 1; }, 10s));
    EXPECT_FALSE(service.stop().ok());
  }
  sim.release_held();
}

}  // namespace
}  // namespace kestrova::testing
