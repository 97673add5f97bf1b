// Faults under load, against the real binaries: a vendor that stalls every synthesis it gets,
// a vendor that resets its connections in the middle of streams, the server's descriptor limit
// reached, and ten thousand connections that each hold a half-sent request head. In each the
// service must keep answering whom it can, neither spin nor grow without bound, and recover
// fully once the fault ends.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/integration_support.h"
#include "tests/support/keep_alive_client.h"
#include "tests/support/proc_figures.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing::integration {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sends `request` on each of `count` connections, one thread per connection; returns how many
// got `status`.
int concurrently(int port, int count, const std::function<std::string(int)>& request, int status) {
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      RawConnection c(port);
      if (!c.send(request(i))) return;
      const auto reply = c.read_reply(30s);
      if (reply && reply->status == status) ++matched;
    });
  }
  for (auto& t : threads) t.join();
  return matched.load();
}

std::string synthesis_from(const std::string& client, const std::string& input = "fine") {
  return speech_request(input_body(input), {"X-Forwarded-For: " + client});
}

Process::Environment forwarding_environment() {
  auto env = simulator_environment();
  env["TRUSTED_PROXIES"] = "127.0.0.1";
  return env;
}

TEST(Faults, StalledVendorLeavesEveryoneElseAnswered) {
  auto sim = start_sim_for_server();
  TtsServer server(forwarding_environment());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 10; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(
        held.back()->send(synthesis_from("198.51.100." + std::to_string(i), "[sim:hold] stalled")));
  }
  ASSERT_TRUE(eventually([&] { return sim->held() == 10; }, 10s));

  // While every slot waits on the vendor, other clients still get their answers: the busy
  // refusal for syntheses, the body errors (checked before the gate), health and the
  // refusals that come before the gate. The deadline is generous: it tells a stuck reply from a slow
  // one, it measures nothing.
  // Each admitted request comes from an address of its own, so no rate window fills.
  struct Probe {
    const char* name;
    std::function<std::string(const std::string& client)> request;
    int status;
  };
  const std::vector<Probe> probes = {
      {"synthesis", [](const std::string& c) { return synthesis_from(c); }, 503},
      {"invalid json",
       [](const std::string& c) { return speech_request("[", {"X-Forwarded-For: " + c}); }, 400},
      {"health", [](const std::string&) { return health_request(); }, 200},
      {"put", [](const std::string&) { return speech_request("{}", {}, "PUT"); }, 405},
      {"unknown path",
       [](const std::string&) { return std::string("GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n"); },
       404},
  };
  const int clients = 20;
  const int per_client = 50;
  constexpr auto kAnswerDeadline = 5s;
  std::mutex mutex;
  std::vector<std::string> problems;
  Clock::duration slowest{};
  int unanswered = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      KeepAliveClient client(server.port());
      for (int i = 0; i < per_client; ++i) {
        const Probe& probe = probes[static_cast<std::size_t>(c + i) % probes.size()];
        const auto sent = Clock::now();
        const auto reply = client.exchange(
            probe.request("2001:db8::" + std::to_string(c) + ":" + std::to_string(i)),
            kAnswerDeadline);
        const auto took = Clock::now() - sent;
        std::lock_guard lock(mutex);
        slowest = std::max(slowest, took);
        if (!reply) {
          problems.push_back(std::string(probe.name) + ": no answer within the deadline");
        } else if (reply->status != probe.status) {
          problems.push_back(std::string(probe.name) + " answered " +
                             std::to_string(reply->status));
        } else if (probe.status == 200) {
          const auto figures = health_figures(reply->body);
          if (!figures || figures->total != 0) problems.push_back("health: " + reply->body);
        }
      }
      client.finish(health_request(), kAnswerDeadline);
      std::lock_guard lock(mutex);
      unanswered += client.unanswered() + client.unannounced_closes();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::min<std::size_t>(problems.size(), 5); ++i) {
    ADD_FAILURE() << problems[i];
  }
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems";
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(sim->held(), 10) << "the stalled syntheses must still be waiting";

  sim->release_held();
  int delivered = 0;
  for (auto& c : held) {
    const auto reply = c->read_reply(20s);
    if (reply && reply->status == 200) ++delivered;
  }
  EXPECT_EQ(delivered, 10);
  const HealthFigures after = fetch_health(server.port());
  EXPECT_EQ(after.total, 10);
  EXPECT_EQ(after.successful, 10);

  Figures("vendor_stall")
      .add("held", 10)
      .add("requests", clients * per_client)
      .add("clients", clients)
      .add("slowest_ms", static_cast<long>(milliseconds(slowest) + 0.5))
      .add("unanswered", unanswered)
      .add("wrong_replies", problems.size())
      .add("held_delivered", delivered);
}

TEST(Faults, VendorResetsMidStreamAtConcurrencyTen) {
  auto sim = start_sim_for_server();
  TtsServer server(forwarding_environment());
  const int clients = 10;  // exactly the gate's slots: no request meets the busy refusal
  const int per_client = 30;
  std::atomic<int> failed{0};
  std::atomic<int> other{0};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      KeepAliveClient client(server.port());
      const std::string client_ip = "2001:db8::" + std::to_string(c);
      for (int i = 0; i < per_client; ++i) {
        const auto reply = client.exchange(synthesis_from(client_ip, "[sim:abrupt_close] cut"));
        if (!reply) continue;
        (reply->status == 500 && reply->body == "TTS synthesis failed\n" ? failed : other) += 1;
      }
      client.finish(health_request(), 30s);
      unanswered += client.unanswered() + client.unannounced_closes();
    });
  }
  for (auto& t : threads) t.join();
  const int sent = clients * per_client;
  EXPECT_EQ(failed.load(), sent);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(unanswered.load(), 0);

  // The service goes on as before: ten at once succeed, and the statistics hold every
  // outcome.
  const int recovered = concurrently(
      server.port(), 10, [](int i) { return synthesis_from("203.0.113." + std::to_string(i)); },
      200);
  EXPECT_EQ(recovered, 10);
  const HealthFigures after = fetch_health(server.port());
  EXPECT_EQ(after.total, sent + 10);
  EXPECT_EQ(after.failed, sent);
  EXPECT_EQ(after.successful, 10);
  EXPECT_EQ(after.recent_errors, 10);

  Figures("vendor_reset")
      .add("requests", sent)
      .add("clients", clients)
      .add("answered_500", failed.load())
      .add("other_replies", other.load())
      .add("unanswered", unanswered.load())
      .add("ok_after", recovered)
      .add("stats_total", after.total)
      .add("stats_failed", after.failed);
}

TEST(Faults, DescriptorLimitReachedThenFreed) {
  auto sim = start_sim_for_server();
  constexpr unsigned long kLimit = 64;
  TtsServer server(simulator_environment(), ServerBuild::Simulator,
                   ProcessLimits{.open_files = kLimit});
  const pid_t pid = server.process().pid();
  // One synthesis first, so the vendor connection is part of what the server holds.
  ASSERT_EQ(
      http_request(server.port(), "POST", "/v1/audio/speech", {}, input_body("before")).status,
      200);
  const int fds_before = open_descriptors(pid).value_or(0);
  ASSERT_LT(fds_before, static_cast<int>(kLimit));

  // More connections than descriptors are left: the kernel queues the rest on the listener.
  const int extra = static_cast<int>(kLimit) - fds_before + 40;
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < extra; ++i) crowd.push_back(std::make_unique<RawConnection>(server.port()));
  ASSERT_TRUE(eventually(
      [&] { return open_descriptors(pid).value_or(0) >= static_cast<int>(kLimit); }, 10s))
      << "the server holds " << open_descriptors(pid).value_or(0) << " descriptors";
  ASSERT_TRUE(server.wait_log("Accept error", 10s));
  const std::size_t errors_before = server.log_count("Accept error");

  // Saturated: the listener cannot take more, and waiting for descriptors must not cost a
  // core. A sanity bound, not a measure of speed: half a core over two seconds.
  const double cpu_before = cpu_seconds(pid).value_or(0);
  std::this_thread::sleep_for(2s);
  const double cpu_used = cpu_seconds(pid).value_or(0) - cpu_before;
  EXPECT_LT(cpu_used, 1.0) << "CPU seconds used in 2 s while saturated";
  EXPECT_FALSE(server.process().wait_exit(0ms).has_value()) << "the server ended";
  const std::size_t errors_saturated = server.log_count("Accept error") - errors_before;

  // Descriptors come free: the server serves again, health and a synthesis alike.
  crowd.clear();
  KeepAliveClient client(server.port());
  std::optional<HttpReply> health;
  ASSERT_TRUE(eventually(
      [&] {
        health = client.exchange(health_request(), 5s);
        return health.has_value();
      },
      20s));
  EXPECT_EQ(health->status, 200);
  const auto synthesis = client.exchange(speech_request(input_body("after")), 30s);
  ASSERT_TRUE(synthesis);
  EXPECT_EQ(synthesis->status, 200);
  EXPECT_TRUE(eventually([&] { return open_descriptors(pid).value_or(99) <= fds_before + 1; }, 10s))
      << open_descriptors(pid).value_or(0) << " descriptors, " << fds_before << " before";

  Figures("fd_limit")
      .add("limit", kLimit)
      .add("descriptors_before", fds_before)
      .add("connections_opened", extra)
      .add("cpu_percent_saturated", static_cast<long>(cpu_used / 2.0 * 100.0 + 0.5))
      .add("accept_error_lines_2s", errors_saturated)
      .add("served_after", synthesis->status == 200 ? 1 : 0);
}

// A request head cut off before its end, just under the 8 KiB header limit, so the server
// must hold it until the read limit.
std::string half_sent_head() {
  const std::string start = "GET /health HTTP/1.1\r\nHost: a\r\nX-Padding: ";
  return start + std::string(8000 - start.size(), 'p');
}

struct CrowdRound {
  Clock::duration opened_in{};
  int peak_held = 0;     // connections the server held at once
  long rss_at_peak = 0;  // KiB, at that moment
  int held_at_health = 0;
  Clock::duration health_took{};
  int health_status = 0;
  int unsent = 0;
  int closed = 0;    // closed by the server
  int answered = 0;  // got bytes back: the read limit ends such a connection without a reply
};

// Opens `count` connections that each send a half head, asks for /health meanwhile, then
// waits until the server has closed every one.
CrowdRound crowd_round(int port, pid_t pid, int count, int fds_before) {
  CrowdRound round;
  std::atomic<bool> watching{true};
  std::atomic<int> peak_fds{fds_before};
  std::atomic<long> rss_at_peak{0};
  std::thread monitor([&] {
    const auto stop = Clock::now() + 120s;
    while (watching.load() && Clock::now() < stop) {
      const int fds = open_descriptors(pid).value_or(0);
      const long rss = resident_kib(pid).value_or(0);
      if (fds > peak_fds.load()) {
        peak_fds.store(fds);
        rss_at_peak.store(rss);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string head = half_sent_head();
  constexpr int kOpeners = 8;
  std::vector<std::vector<std::unique_ptr<RawConnection>>> groups(kOpeners);
  std::atomic<int> unsent{0};
  const auto opening = Clock::now();
  {
    std::vector<std::thread> openers;
    for (int o = 0; o < kOpeners; ++o) {
      openers.emplace_back([&, o] {
        auto& group = groups[static_cast<std::size_t>(o)];
        for (int i = o; i < count; i += kOpeners) {
          group.push_back(std::make_unique<RawConnection>(port));
          if (!group.back()->send(head)) ++unsent;
        }
      });
    }
    for (auto& t : openers) t.join();
  }
  round.opened_in = Clock::now() - opening;
  round.unsent = unsent.load();
  round.held_at_health = open_descriptors(pid).value_or(0) - fds_before;
  const auto health_sent = Clock::now();
  round.health_status = http_request(port, "GET", "/health").status;
  round.health_took = Clock::now() - health_sent;
  // The read limit is 1.5 s from each accept; one deadline bounds the whole wait.
  const auto closed_by = Clock::now() + 30s;
  for (auto& group : groups) {
    for (auto& c : group) {
      std::string received;
      const auto left = std::max(Clock::duration::zero(), closed_by - Clock::now());
      if (c->wait_closed(std::chrono::duration_cast<std::chrono::milliseconds>(left), &received)) {
        ++round.closed;
      }
      if (!received.empty()) ++round.answered;
      c.reset();
    }
  }
  watching.store(false);
  monitor.join();
  round.peak_held = peak_fds.load() - fds_before;
  round.rss_at_peak = rss_at_peak.load();
  return round;
}

TEST(Faults, HalfSentHeadsOnManyConnectionsAreBoundedAndReleased) {
  const unsigned long limit = raise_open_files_limit();
  // The test and the server each hold one descriptor per connection, plus their own.
  const int wanted = scaled("KESTROVA_HALF_SENT_CONNECTIONS", 10000, 5000);
  const int target = static_cast<int>(std::min<long>(wanted, static_cast<long>(limit) - 256));
  ASSERT_GT(target, 0);
  TtsServer server(simulator_environment(), ServerBuild::ShortLimits,
                   ProcessLimits{.open_files = limit});
  const pid_t pid = server.process().pid();
  const HealthFigures fresh = fetch_health(server.port());
  const long rss_before = resident_kib(pid).value_or(0);
  const int fds_before = open_descriptors(pid).value_or(0);

  // Two rounds: the second shows that what the first took is reused, not added to.
  CrowdRound rounds[2];
  HealthFigures after_round[2];
  for (int r = 0; r < 2; ++r) {
    CrowdRound& round = rounds[r];
    round = crowd_round(server.port(), pid, target, fds_before);
    EXPECT_EQ(round.unsent, 0);
    EXPECT_EQ(round.health_status, 200) << "health while the crowd is held";
    EXPECT_EQ(round.closed, target) << "connections left open after the read limit";
    EXPECT_EQ(round.answered, 0);
    ASSERT_GT(round.peak_held, 0);
    int fds_after = 0;
    EXPECT_TRUE(eventually(
        [&] {
          fds_after = open_descriptors(pid).value_or(0);
          return fds_after <= fds_before;
        },
        15s))
        << fds_after << " descriptors, " << fds_before << " before";
    after_round[r] = fetch_health(server.port());
  }
  const long rss_after = resident_kib(pid).value_or(0);

  // Memory follows the connections held at the peak. A connection's session, coroutine
  // frames, strand and the buffer holding its 8 KiB head come to some KiB; 64 KiB is a sanity
  // bound that a buffer grown without limit or a thread per connection would break.
  const long per_connection_bytes =
      (rounds[0].rss_at_peak - rss_before) * 1024 / rounds[0].peak_held;
  if (!kSanitized) {
    EXPECT_LT(per_connection_bytes, 64 * 1024);
    // The allocator keeps freed pages and the second crowd lands partly beside them; a crowd
    // that was never freed would double the figure.
    EXPECT_LT(rounds[1].rss_at_peak - rss_before, (rounds[0].rss_at_peak - rss_before) * 3 / 2);
  }
  // The live heap keeps what the peak needed once (Asio pools the per-socket reactor state it
  // has made, some hundred bytes each) and nothing per connection served: the second round
  // adds only the state of sockets it held beyond the first round's peak.
  EXPECT_LE(after_round[0].heap_alloc, fresh.heap_alloc + 512L * target);
  EXPECT_LE(after_round[1].heap_alloc,
            after_round[0].heap_alloc + 64 * 1024 + 256L * (target - rounds[0].peak_held));
  EXPECT_EQ(after_round[1].total, 0);

  Figures("half_sent_heads")
      .add("connections", target)
      .add("open_files_limit", limit)
      .seconds("opened_in_s", rounds[0].opened_in)
      .add("peak_held", rounds[0].peak_held)
      .add("held_at_health", rounds[0].held_at_health)
      .add("health_ms", static_cast<long>(milliseconds(rounds[0].health_took)))
      .add("rss_before_kib", rss_before)
      .add("rss_peak_kib", rounds[0].rss_at_peak)
      .add("rss_peak_second_round_kib", rounds[1].rss_at_peak)
      .add("rss_after_kib", rss_after)
      .add("bytes_per_connection", per_connection_bytes)
      .add("heap_alloc_before", fresh.heap_alloc)
      .add("heap_alloc_after_round1", after_round[0].heap_alloc)
      .add("heap_alloc_after_round2", after_round[1].heap_alloc)
      .add("closed_by_server", rounds[0].closed + rounds[1].closed)
      .add("sanitized", kSanitized ? 1 : 0);
}

// Requests from a trusted proxy, each forwarding a made-up 7 KB address of its own, pipelined
// in batches over several kept-alive connections at once; returns how many were answered 400
// (admitted by the window, then refused for the empty body, with no vendor call).
int forwarded_flood(int port, int first, int count) {
  constexpr int kConnections = 8;
  constexpr int kBatch = 16;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    threads.emplace_back([&, c] {
      RawConnection connection(port);
      for (int sent = c; sent < count;) {
        std::string batch;
        int in_batch = 0;
        for (; in_batch < kBatch && sent < count; ++in_batch, sent += kConnections) {
          const std::string serial = std::to_string(first + sent);
          std::string address = serial + std::string(7000, 'f') + serial;
          batch += speech_request("{}", {"X-Forwarded-For: " + address});
        }
        if (!connection.send(batch)) return;
        for (int i = 0; i < in_batch; ++i) {
          const auto reply = connection.read_reply(30s);
          if (!reply) return;
          if (reply->status == 400) ++answered;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return answered.load();
}

TEST(Faults, MadeUpForwardedAddressesCostTheServerNoMoreThanSmallKeys) {
  // Behind an appending proxy a client picks the text of its own key. 40,000 distinct 7 KB
  // texts would hold 280 MB as text; kept by their digests they hold a few MiB of table.
  auto env = simulator_environment();
  env["TRUSTED_PROXIES"] = "127.0.0.1";
  TtsServer server(env);
  const pid_t pid = server.process().pid();
  const int count = scaled("KESTROVA_FORWARDED_FLOOD", 40000, 4000);
  // A first round settles the buffers, the pools and the table's first growths.
  ASSERT_EQ(forwarded_flood(server.port(), 0, 2000), 2000);
  const long rss_before = resident_kib(pid).value_or(0);
  EXPECT_EQ(forwarded_flood(server.port(), 2000, count), count);
  const long rss_after = resident_kib(pid).value_or(0);
  ASSERT_GT(rss_before, 0);
  Figures("forwarded_flood")
      .add("requests", count)
      .add("rss_before_kib", rss_before)
      .add("rss_after_kib", rss_after);
  // Under a sanitizer freed memory sits in quarantine, so the figure says nothing there.
  if (!kSanitized) {
    EXPECT_LT(rss_after - rss_before, 10 * 1024);
  }
}

}  // namespace
}  // namespace kestrova::testing::integration
