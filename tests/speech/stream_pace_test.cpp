// Replies and their clients' pace, the real server against the simulator: a client that does
// not read holds no slot, only bytes of the reply budget, and at most its share of them; a
// player that reads steadily gets its whole stream, however long the socket's queue takes to
// drain; a reader that stops is cut at the write limit and recorded as too slow; audio that
// grows past the budget fails its own synthesis alone; and a stalled stream does not hold a
// stopping process past its grace.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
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

// A speech request that a trusted proxy forwards for `client`: each such client has a rate
// window and a share of the reply budget of its own.
std::string request_for(const std::string& client, const std::string& body,
                        const std::string& version = "HTTP/1.1") {
  return "POST /v1/audio/speech " + version + "\r\nHost: 127.0.0.1\r\nX-Forwarded-For: " + client +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string sse_body(const std::string& input) {
  return R"({"model":"tts-1","input":")" + input + R"(","stream_format":"sse"})";
}

enum class Mode { whole, events, chunked };

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::whole:
      return "whole";
    case Mode::events:
      return "events";
    case Mode::chunked:
      return "chunked";
  }
  return "?";
}

// A body for `input` in `mode` (chunked audio needs the server's KESTROVA_STREAM_AUDIO).
std::string body_in(Mode mode, const std::string& input) {
  return mode == Mode::events ? sse_body(input) : speech_body(input);
}

long long sample(const std::string& page, const std::string& series) {
  const auto at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(page.substr(at + series.size() + 2));
}

long long health_figure(int port, const std::string& name) {
  const auto health = http_request(port, "GET", "/health");
  const auto at = health.body.find("\"" + name + "\":");
  if (at == std::string::npos) return -1;
  return std::stoll(health.body.substr(at + name.size() + 3));
}

Process::Environment environment(bool chunked) {
  auto env = simulator_environment();
  env.emplace("KESTROVA_METRICS", "1");
  env.emplace("TRUSTED_PROXIES", "127.0.0.1");
  if (chunked) env.emplace("KESTROVA_STREAM_AUDIO", "1");
  return env;
}

const char* const kBusy =
    R"({"error":{"code":"max_concurrent_requests","message":"Server is busy, maximum concurrent requests reached. Please try again later.","type":"concurrency_limit_error"}})"
    "\n";

class NonReaders : public ::testing::TestWithParam<Mode> {};

// Ten callers, each its own client, ask for megabytes of audio and read nothing: more than
// the socket buffers take, so every reply is still being written while the probe is served.
// The vendor exchanges end at the vendor's pace and give their slots back; the audio waits in
// the reply budget.
TEST_P(NonReaders, TenRepliesThatAreNotReadHoldNoSlot) {
  const Mode mode = GetParam();
  auto sim = start_sim_for_server();
  TtsServer server(environment(mode == Mode::chunked));
  const auto metrics = [&] { return http_request(server.port(), "GET", "/metrics").body; };
  std::vector<std::unique_ptr<RawConnection>> readers;
  const std::string big = body_in(mode, "[sim:perf chunks=24 size=524288] big");
  for (int i = 0; i < 10; ++i) {
    readers.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(readers.back()->send(request_for("198.51.100." + std::to_string(i + 1), big)));
  }
  // 120 MiB of audio go through the server first: under ThreadSanitizer, beside other tests,
  // that alone can take many seconds.
  ASSERT_TRUE(eventually(
      [&] {
        // The heads first: a page fetched before the last of them arrived may show none in
        // flight because they had not started yet.
        if (sim->heads() != 10) return false;
        return metrics().find("\nkestrova_syntheses_in_flight 0\n") != std::string::npos;
      },
      60s))
      << metrics() << server.log();
  EXPECT_EQ(server.log_count("POST /v1/audio/speech 198.51.100."), 0u)
      << "a reply was written whole";
  const auto probe = post_speech_body(server.port(), body_in(mode, "served meanwhile"));
  EXPECT_EQ(probe.status, 200) << probe.body.substr(0, 300) << metrics();
  // The ten replies are whole once they are read, all at once: one after the other, the last
  // would wait on the others for longer than the write limit lets a reply make no progress.
  std::vector<std::optional<HttpReply>> replies(readers.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = readers[i]->read_reply(60s); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& whole : replies) {
    ASSERT_TRUE(whole) << server.log();
    EXPECT_EQ(whole->status, 200);
    if (mode == Mode::events) {
      EXPECT_NE(whole->body.find(R"({"type":"speech.audio.done")"), std::string::npos);
    } else {
      EXPECT_GE(whole->body.size(), 12u * 1048576u);
    }
  }
  EXPECT_TRUE(eventually([&] { return health_figure(server.port(), "successful_requests") == 11; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, NonReaders,
                         ::testing::Values(Mode::whole, Mode::events, Mode::chunked),
                         [](const ::testing::TestParamInfo<Mode>& mode) {
                           return std::string(mode_name(mode.param));
                         });

// A player reads its events at a steady pace, well below what the server could send, with the
// kernel's own (autotuned) socket buffers: a write then waits on megabytes in the socket's
// queue for longer than the write limit, while bytes leave it all along.
TEST(Pace, APlayerReadingSteadilyGetsTheWholeStreamCountedOnceAsASuccess) {
  auto sim = start_sim_for_server();
  TtsServer server(environment(false), ServerBuild::ShortLimits);  // 2.5 s write limit
  RawConnection player(server.port());
  // 3 MiB of audio, some 4 MiB of events.
  ASSERT_TRUE(player.send(request_for("203.0.113.5", sse_body("[sim:perf chunks=48 size=65536] played"))));
  constexpr std::size_t kBytesPerSecond = 320 * 1024;
  constexpr auto kStep = 50ms;
  const auto started = std::chrono::steady_clock::now();
  std::size_t read = 0;
  // Bounded: the stream takes about 13 s at this pace.
  while (!player.closed() && std::chrono::steady_clock::now() - started < 60s) {
    const auto due = started + std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::duration<double>(double(read) / kBytesPerSecond));
    std::this_thread::sleep_until(std::max(due, std::chrono::steady_clock::now()));
    const std::size_t n = player.read_some(kBytesPerSecond / 20, kStep);
    read += n;
    if (player.received().ends_with("\r\n0\r\n\r\n")) break;
  }
  const std::string& got = player.received();
  EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << "the stream was cut after " << got.size()
                                               << " bytes\n" << server.log();
  EXPECT_NE(got.find(R"({"type":"speech.audio.done")"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return health_figure(server.port(), "successful_requests") == 1; }));
  EXPECT_EQ(health_figure(server.port(), "failed_requests"), 0);
  EXPECT_EQ(server.log_count("警告: 客户端"), 0u) << server.log();
}

// A client that stops reading is cut once nothing has left its socket for the write limit;
// the reply is recorded as cut by a client too slow, not as served, closed or a vendor fault.
TEST(Pace, AReaderThatStopsIsCutAndRecordedAsTooSlow) {
  auto sim = start_sim_for_server();
  TtsServer server(environment(true), ServerBuild::ShortLimits);
  for (const Mode mode : {Mode::chunked, Mode::events}) {
    SCOPED_TRACE(mode_name(mode));
    const long long failed = health_figure(server.port(), "failed_requests");
    RawConnection stalled(server.port());
    ASSERT_TRUE(stalled.send(
        request_for("203.0.113.9", body_in(mode, "[sim:perf chunks=64 size=262144] stalled"))));
    // Nothing is read until the server has given up: then what it sent, and its close.
    const std::size_t cuts = server.log_count("警告: 客户端读取过慢");
    EXPECT_TRUE(eventually([&] { return server.log_count("警告: 客户端读取过慢") == cuts + 1; }, 30s))
        << server.log();
    std::string received;
    EXPECT_TRUE(stalled.wait_closed(30s, &received)) << "the server kept the connection open";
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 ")) << received.substr(0, 100);
    EXPECT_FALSE(received.ends_with("\r\n0\r\n\r\n")) << "a cut stream must not look whole";
    EXPECT_TRUE(eventually([&] { return health_figure(server.port(), "failed_requests") == failed + 1; }))
        << server.log();
  }
  EXPECT_EQ(server.log_count("警告: 客户端读取过慢，回复已中断 - 客户端IP: 203.0.113.9\n"), 2u)
      << server.log();
  EXPECT_EQ(server.log_count("客户端已关闭连接"), 0u) << server.log();
  EXPECT_EQ(server.log_count("read stream fail"), 0u) << server.log();
  const auto page = http_request(server.port(), "GET", "/metrics").body;
  EXPECT_EQ(sample(page, R"(kestrova_synthesis_failures_total{cause="client_too_slow"})"), 2) << page;
  EXPECT_EQ(health_figure(server.port(), "successful_requests"), 0);
}

// Small budgets: 8 MiB of replies in all, 2 MiB for each client.
class ReplyBudget : public ::testing::Test {
 protected:
  void SetUp() override { sim_ = start_sim_for_server(); }
  // Streamed audio for every reply, or whole replies.
  void start(bool chunked = true) {
    server_ = std::make_unique<TtsServer>(environment(chunked), ServerBuild::SmallBudgets);
  }
  std::string metrics() { return http_request(server_->port(), "GET", "/metrics").body; }
  HttpReply post_as(const std::string& client, const std::string& body,
                    const std::string& version = "HTTP/1.1") {
    RawConnection c(server_->port());
    EXPECT_TRUE(c.send(request_for(client, body, version)));
    auto reply = c.read_reply(30s);
    return reply ? *reply : HttpReply{};
  }

  std::unique_ptr<VendorSim> sim_;
  std::unique_ptr<TtsServer> server_;
};

// The audio of a whole reply is charged while the vendor sends it: a reply larger than the
// client's share fails alone, as a busy reply, where it used to be gathered whole and charged
// only afterwards, whatever the budget.
TEST_F(ReplyBudget, WholeAudioIsChargedAsItGrowsAndPastItsRoomFailsAlone) {
  start(false);
  const HttpReply tooBig = post_as("192.0.2.1", speech_body("[sim:perf chunks=20 size=524288] big"));
  EXPECT_EQ(tooBig.status, 503);
  EXPECT_TRUE(tooBig.body == kBusy) << tooBig.body.size() << " bytes";
  EXPECT_TRUE(server_->wait_log("audio over the reply budget: no room for more than ")) << server_->log();
  EXPECT_EQ(sample(metrics(), R"(kestrova_synthesis_failures_total{cause="over_budget"})"), 1);
  // Nothing of it stays held: the same client is served at once.
  const HttpReply next = post_as("192.0.2.1", speech_body("[sim:perf chunks=2 size=524288] fits"));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body.size(), 1048576u);
}

// A stream whose client does not read fills that client's share and then holds the vendor
// back; the client's next request is refused, while another client is served. Once it reads,
// it gets every byte, and is served again.
TEST_F(ReplyBudget, AClientThatDoesNotReadHoldsOnlyItsShare) {
  start();
  const auto heap = [&] {
    const auto health = http_request(server_->port(), "GET", "/health");
    const auto at = health.body.find(R"("heap_alloc":)");
    return std::stoll(health.body.substr(at + 13));
  };
  // The pools of audio blocks and line buffers are made at their first use: warmed up first,
  // so that the baseline holds them.
  ASSERT_EQ(post_as("192.0.2.250", speech_body("warm-up"), "HTTP/1.0").status, 200);
  ASSERT_EQ(post_as("192.0.2.250", speech_body("warm-up")).status, 200);
  const long long idle = heap();
  RawConnection hog(server_->port());
  // 32 MiB in records of 64 KiB.
  ASSERT_TRUE(hog.send(request_for("192.0.2.7", speech_body("[sim:perf chunks=512 size=65536] hog"))));
  // Probed with whole replies (HTTP/1.0): a stream admitted while the share still had room
  // would wait for it.
  ASSERT_TRUE(eventually([&] {
    const HttpReply again = post_as("192.0.2.7", speech_body("again"), "HTTP/1.0");
    return again.status == 503 && again.body == kBusy;
  }, 30s)) << server_->log();
  EXPECT_NE(metrics().find(R"(kestrova_refusals_total{cause="busy_memory"})"), std::string::npos);
  const HttpReply other = post_as("192.0.2.8", speech_body("another client"));
  EXPECT_EQ(other.status, 200) << other.body.substr(0, 300);
  // Its share, a record decoded, the line buffer and the vendor connection's buffers: far
  // below the 32 MiB that the stream would be, less what the socket buffers take.
  const long long held = heap() - idle;
  EXPECT_LT(held, 10LL << 20) << "bytes held for a client that reads nothing";
  std::printf("RELIABILITY test=share_of_a_non_reader held_bytes=%lld\n", held);
  const auto reply = hog.read_reply(60s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), 44u + 512u * 65536u);
  EXPECT_TRUE(eventually([&] { return post_as("192.0.2.7", speech_body("again")).status == 200; }))
      << server_->log();
}

// Ten streams of one client that reads nothing, all admitted before its share fills: two may
// wait for room, each with its slot; the others end as too slow and give theirs back, so
// that another client finds a slot at once.
TEST_F(ReplyBudget, ABurstOfStreamsOfOneClientHoldsAtMostTwoSlots) {
  start();
  std::vector<std::unique_ptr<RawConnection>> hogs;
  for (int i = 0; i < 10; ++i) {
    hogs.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(hogs.back()->send(
        request_for("192.0.2.30", speech_body("[sim:perf chunks=512 size=65536] burst"))));
  }
  ASSERT_TRUE(eventually([&] { return sim_->heads() >= 10; }, 30s));
  ASSERT_TRUE(eventually([&] {
    const long long inFlight = sample(metrics(), "kestrova_syntheses_in_flight");
    return inFlight >= 0 && inFlight <= 2;
  }, 30s)) << metrics();
  EXPECT_EQ(post_as("192.0.2.31", speech_body("another client")).status, 200);
  // Their replies are cut once the write limit (15 s) has seen nothing leave their sockets.
  EXPECT_TRUE(eventually([&] {
    return server_->log_count("警告: 客户端读取过慢，回复已中断 - 客户端IP: 192.0.2.30\n") >= 8;
  }, 40s)) << server_->log();
}

// Clients that do not read fill the whole budget, a share each: then every new request is
// busy, until they read.
TEST_F(ReplyBudget, TheTotalIsReachedByManyClientsAndRecovered) {
  start();
  std::vector<std::unique_ptr<RawConnection>> hogs;
  for (int i = 0; i < 5; ++i) {
    hogs.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(hogs.back()->send(request_for(
        "192.0.2." + std::to_string(20 + i), speech_body("[sim:perf chunks=512 size=65536] hog"))));
  }
  // The probes ask for whole replies (HTTP/1.0), which find the room they need at once or
  // fail: a stream admitted just before the budget filled would wait for room instead.
  ASSERT_TRUE(eventually([&] {
    const HttpReply reply = post_as("192.0.2.99", speech_body("no room"), "HTTP/1.0");
    return reply.status == 503 && reply.body == kBusy;
  }, 30s)) << server_->log();
  // They read all at once: a stream waits for room that the others hold as long as they do
  // not read, so one reader at a time could wait on the ones not yet reading.
  std::vector<std::size_t> sizes(hogs.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < hogs.size(); ++i) {
    readers.emplace_back([&, i] {
      const auto whole = hogs[i]->read_reply(60s);
      sizes[i] = whole ? whole->body.size() : 0;
    });
  }
  for (auto& reader : readers) reader.join();
  for (const std::size_t size : sizes) EXPECT_EQ(size, 44u + 512u * 65536u);
  EXPECT_TRUE(eventually([&] { return post_as("192.0.2.99", speech_body("again")).status == 200; }))
      << server_->log();
}

// A stopping process with a stream whose worker waits for room: the stop ends that wait, and
// the process is gone soon after its 5 s grace, its other connections closed with it.
TEST_F(ReplyBudget, AStalledStreamDoesNotHoldAStoppingProcessPastItsGrace) {
  start();
  RawConnection stalled(server_->port());
  ASSERT_TRUE(stalled.send(
      request_for("192.0.2.9", speech_body("[sim:perf chunks=512 size=65536] stalled"))));
  // Its worker waits once the share is full: the client is refused from then on.
  ASSERT_TRUE(eventually([&] {
    return post_as("192.0.2.9", speech_body("again"), "HTTP/1.0").status == 503;
  }, 30s)) << server_->log();
  // Another client in the middle of a long stream that it reads as it comes.
  RawConnection reading(server_->port());
  ASSERT_TRUE(reading.send(request_for(
      "192.0.2.10", speech_body("[sim:perf chunks=400 size=4096 delay_ms=100] reading"))));
  ASSERT_TRUE(eventually([&] { return reading.read_some(65536, 10ms) > 0; }));
  const auto signalled = std::chrono::steady_clock::now();
  server_->process().signal(SIGTERM);
  const auto status = server_->process().wait_exit(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << server_->log();
  EXPECT_EQ(*status, 0);
  // The grace is 5 s; a margin for a loaded machine, far below the 30 s vendor cap that held
  // it before.
  EXPECT_LT(took, 8s) << server_->log();
  EXPECT_TRUE(server_->wait_log("Server forced to shutdown")) << server_->log();
  EXPECT_TRUE(reading.wait_closed(1s)) << "the reading client's connection stayed open";
}

}  // namespace
}  // namespace kestrova::testing
