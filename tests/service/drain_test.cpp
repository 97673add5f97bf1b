// The probes, the drain delay and the local cap, on the real binary with the simulator: a
// stop signal with a delay keeps every new connection served while /readyz says the instance is
// going, and without the settings nothing of it exists.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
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
using Clock = std::chrono::steady_clock;

// The input goes into the JSON unescaped, so it must not hold quotes, backslashes or control
// characters. There is no "Connection: close", so the client does not ask for the connection to
// end after the reply.
std::string speechRequest(const std::string& input) {
  const std::string body = "{\"input\":\"" + input + "\"}";
  return "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Opens a new connection for each call, which is what the drain test needs to show that new
// clients are still accepted. EXPECT is used because a gtest ASSERT cannot return from a function
// that gives back a value.
HttpReply speak(int port, const std::string& input) {
  RawConnection c(port);
  EXPECT_TRUE(c.send(speechRequest(input)));
  auto reply = c.read_reply(20s);
  return reply ? *reply : HttpReply{};
}

// Polls up to 1000 times at 10ms, about 10s. The final test is for equality, so more held requests
// than expected fail as well as fewer.
bool waitHeld(VendorSim& sim, int count) {
  for (int i = 0; i < 1000 && sim.held() < count; ++i) std::this_thread::sleep_for(10ms);
  return sim.held() == count;
}

TEST(Drain, AStopSignalKeepsServingThroughTheDelayWhileReadinessFails) {
  auto sim = start_sim_for_server();
  Process::Environment env = simulator_environment();
  env["KESTROVA_PROBES"] = "1";
  env["KESTROVA_DRAIN_DELAY"] = "2s";
  TtsServer server(env);
  EXPECT_EQ(http_request(server.port(), "GET", "/readyz").status, 200);
  EXPECT_EQ(http_request(server.port(), "GET", "/readyz").body, "{\"status\":\"ready\"}\n");

  // This synthesis waits inside the simulator until release_held(). Waiting for it to be held
  // makes sure that it is under way before the signal is sent.
  RawConnection held(server.port());
  ASSERT_TRUE(held.send(speechRequest("[sim:hold] held through the drain")));
  ASSERT_TRUE(waitHeld(*sim, 1));
  const auto signalled = Clock::now();
  server.process().signal(SIGTERM);
  HttpReply ready;
  // The signal is handled some time after it is sent, so /readyz is polled until it turns. The 1s
  // limit below tells a turn at the start of the delay from one at its end.
  while (Clock::now() - signalled < 2s) {
    ready = http_request(server.port(), "GET", "/readyz");
    if (ready.status == 503) break;
    std::this_thread::sleep_for(5ms);
  }
  const auto failedAfter = Clock::now() - signalled;
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"status\":\"draining\"}\n");
  EXPECT_LT(failedAfter, 1s) << "readiness must fail at once, not at the end of the delay";
  // Liveness has to hold while draining: an orchestrator that sees it fail restarts the instance
  // and cuts off the work still running.
  const HttpReply live = http_request(server.port(), "GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "{\"status\":\"live\"}\n");
  EXPECT_TRUE(server.wait_log("Draining for 2s: /readyz answers 503, requests are still served\n"));

  // New connections are served for the whole delay, speech included.
  int served = 0;
  // Stopping at 1.5s leaves half a second before the 2s delay ends, room for the last requests and
  // for the log check after the loop.
  while (Clock::now() - signalled < 1500ms) {
    if (speak(server.port(), "spoken while draining").status == 200) ++served;
    EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 200);
  }
  EXPECT_GT(served, 0);
  EXPECT_EQ(server.log_count("Shutting down server..."), 0u) << "the delay is not over yet";

  sim->release_held();
  auto reply = held.read_reply(20s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const auto status = server.process().wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The process waits out the whole delay, even though the held synthesis was finished before.
  EXPECT_GE(Clock::now() - signalled, 2s);
  EXPECT_NE(server.log().find("Server exited gracefully\n"), std::string::npos);
}

TEST(Drain, ASecondSignalEndsTheDelayAtOnce) {
  Process::Environment env = base_environment();
  env["KESTROVA_DRAIN_DELAY"] = "1m";
  TtsServer server(env, ServerBuild::Default);
  server.process().signal(SIGTERM);
  // Waiting for this line makes sure the first signal has started the delay before the second is
  // sent. The setting "1m" is logged as 1m0s.
  ASSERT_TRUE(server.wait_log("Draining for 1m0s"));
  const auto second = Clock::now();
  server.process().signal(SIGINT);
  const auto status = server.process().wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The delay is a minute, so an exit within 8s can only come from the second signal.
  EXPECT_LT(Clock::now() - second, 8s);
  EXPECT_EQ(server.log_count("Shutting down server..."), 1u);
}

// Missing vendor settings are not cured by a restart, so /livez answers 200 and /readyz alone
// reports the problem.
TEST(Probes, AnIncompleteConfigurationIsLiveButNotReady) {
  Process::Environment env = base_environment();  // no vendor settings
  env["KESTROVA_PROBES"] = "on";
  TtsServer server(env, ServerBuild::Default);
  const HttpReply live = http_request(server.port(), "GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.header("Access-Control-Allow-Origin").value_or(""), "*");
  const HttpReply ready = http_request(server.port(), "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"status\":\"configuration incomplete\"}\n");
  EXPECT_EQ(ready.header("Content-Type").value_or(""), "application/json");
  EXPECT_TRUE(server.wait_log("GET /readyz 127.0.0.1:"));
}

TEST(Probes, WithoutTheSettingsThereAreNoProbesAndAStopClosesAtOnce) {
  // The configuration is complete here, so the 404s come from the probes being off and not from
  // missing settings.
  auto sim = start_sim_for_server();
  TtsServer server(simulator_environment());
  EXPECT_EQ(http_request(server.port(), "GET", "/livez").status, 404);
  EXPECT_EQ(http_request(server.port(), "GET", "/readyz").status, 404);
  server.process().signal(SIGTERM);
  const auto status = server.process().wait_exit(6s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(server.log().find("Draining"), std::string::npos);
}

// The local gate follows KESTROVA_MAX_CONCURRENT: the first synthesis past it is refused.
TEST(LocalCap, TheGateHasAsManySlotsAsTheSettingSays) {
  // Two sizes are tried, so a gate with a fixed number of slots could not pass both.
  for (const int cap : {3, 20}) {
    SCOPED_TRACE(cap);
    auto sim = start_sim_for_server();
    Process::Environment env = simulator_environment();
    env["KESTROVA_MAX_CONCURRENT"] = std::to_string(cap);
    // The rate limit is raised far above the number of requests, so that the cap is what refuses
    // the last one.
    env["KESTROVA_RATE_LIMIT"] = "1000";
    TtsServer server(env);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < cap; ++i) {
      held.push_back(std::make_unique<RawConnection>(server.port()));
      ASSERT_TRUE(held.back()->send(speechRequest("[sim:hold] held")));
    }
    // All the slots must be taken before the extra request goes out; otherwise it could get a free
    // one and be served.
    ASSERT_TRUE(waitHeld(*sim, cap));
    const HttpReply refused = speak(server.port(), "one too many");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("max_concurrent_requests"), std::string::npos) << refused.body;
    sim->release_held();
    // The held requests still end with 200, so the refusal took nothing from the work already
    // inside.
    for (auto& c : held) {
      auto reply = c->read_reply(20s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
    }
  }
}

}  // namespace
}  // namespace kestrova::testing
