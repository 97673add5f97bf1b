// Sustained mixed load on kept-alive connections: 50 clients send about 20,000 requests of
// every kind the service meets (syntheses with small and 1 MiB bodies, vendor failures, each
// refusal, health reports) to the simulator build. Nothing may be lost: every request is
// answered, every keep-alive reply is followed by a usable connection, the statistics count
// exactly the syntheses the clients saw, memory comes back to its level before the load, and
// afterwards ten syntheses at once all succeed, so no concurrency slot leaked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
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

constexpr int kClients = 50;
constexpr char kCallerKey[] = "soak-caller-9f3b27e1c4d8";
// This client's window is filled before the load, so its requests meet the rate limit.
constexpr char kExhausted[] = "203.0.113.99";
// Every admitted request counts in its client's window of 100 per 60 s. No other address
// carries more than this many requests in a run, so only the exhausted client is limited.
constexpr int kRequestsPerAddress = 80;
// Memory may stay above its level before the load by this much (see the test).
constexpr long kRssToleranceKib = 40 * 1024;
constexpr auto kBusyPause = std::chrono::milliseconds(25);

std::vector<std::string> admitted(const std::string& client) {
  return {std::string("Authorization: Bearer ") + kCallerKey, "X-Forwarded-For: " + client};
}

struct Kind {
  const char* name;
  int weight;  // requests of this kind per hundred
  std::vector<int> statuses;
  bool synthesis;  // a 200 or 500 reply means that a synthesis ran
  std::function<std::string(const std::string& client)> request;
};

const std::vector<Kind>& kinds() {
  static const std::string padded = [] {
    const std::string head = R"({"input":"big body","model":")";
    return head + std::string(kMiB - head.size() - 2, 'm') + "\"}";
  }();
  static const std::string brackets(kMiB, '[');
  static const std::string over(kMiB + 1, 'x');
  // Any request that passes the rate limit may meet a full gate: 50 clients, 10 slots.
  static const std::vector<Kind> table = {
      {"synthesis",
       40,
       {200, 503},
       true,
       [](const std::string& c) { return speech_request(input_body("soak"), admitted(c)); }},
      {"synthesis_1mib_body",
       4,
       {200, 503},
       true,
       [](const std::string& c) { return speech_request(padded, admitted(c)); }},
      {"synthesis_vendor_stall",
       4,
       {200, 503},
       true,
       [](const std::string& c) {
         return speech_request(input_body("[sim:stall ms=50] slow"), admitted(c));
       }},
      {"vendor_500",
       5,
       {500, 503},
       true,
       [](const std::string& c) {
         return speech_request(input_body("[sim:status code=500] fails"), admitted(c));
       }},
      {"vendor_reset",
       5,
       {500, 503},
       true,
       [](const std::string& c) {
         return speech_request(input_body("[sim:abrupt_close] cut"), admitted(c));
       }},
      {"wrong_key",
       6,
       {401},
       false,
       [](const std::string& c) {
         return speech_request(input_body("x"),
                               {"Authorization: Bearer wrong-key", "X-Forwarded-For: " + c});
       }},
      {"wrong_key_1mib_body",
       2,
       {401},
       false,
       [](const std::string&) {
         return speech_request(padded, {"Authorization: Bearer wrong-key"});
       }},
      // A 429, or once the window has moved on, an admitted request (see the test).
      {"exhausted_client",
       6,
       {429, 400, 503},
       false,
       [](const std::string&) { return speech_request("{}", admitted(kExhausted)); }},
      {"invalid_json",
       5,
       {400, 503},
       false,
       [](const std::string& c) { return speech_request("[", admitted(c)); }},
      {"empty_input",
       5,
       {400, 503},
       false,
       [](const std::string& c) { return speech_request(R"({"input":""})", admitted(c)); }},
      {"invalid_json_1mib_body",
       2,
       {400, 503},
       false,
       [](const std::string& c) { return speech_request(brackets, admitted(c)); }},
      {"body_over_1mib",
       3,
       {413, 503},
       false,
       [](const std::string& c) { return speech_request(over, admitted(c)); }},
      {"put",
       4,
       {405},
       false,
       [](const std::string& c) { return speech_request(input_body("x"), admitted(c), "PUT"); }},
      {"health", 9, {200}, false, [](const std::string&) { return health_request(); }},
  };
  return table;
}

// What one client saw.
struct Tally {
  std::vector<std::map<int, long>> statuses;  // per kind: status -> replies
  std::vector<std::string> problems;
  int unanswered = 0;
  int unannounced_closes = 0;
  int closes_not_done = 0;
  int connections = 0;
  long sent = 0;

  void problem(std::string text) {
    if (problems.size() < 5) problems.push_back(std::move(text));
  }
};

void run_client(int port, int index, int requests, Clock::time_point deadline, Tally& tally) {
  const auto& table = kinds();
  tally.statuses.assign(table.size(), {});
  std::vector<std::size_t> schedule;
  for (std::size_t k = 0; k < table.size(); ++k) {
    schedule.insert(schedule.end(), static_cast<std::size_t>(table[k].weight), k);
  }
  std::mt19937 random(static_cast<unsigned>(index) + 1);
  std::shuffle(schedule.begin(), schedule.end(), random);
  const int addresses = (requests + kRequestsPerAddress - 1) / kRequestsPerAddress;

  KeepAliveClient client(port);
  std::int64_t last_total = 0;
  for (int i = 0; i < requests; ++i) {
    if (Clock::now() > deadline) {
      tally.problem("ran out of time after " + std::to_string(i) + " requests");
      break;
    }
    const std::size_t k = schedule[static_cast<std::size_t>(i) % schedule.size()];
    const Kind& kind = table[k];
    const std::string address =
        "2001:db8::" + std::to_string(index) + ":" + std::to_string(i % addresses);
    ++tally.sent;
    const auto reply = client.exchange(kind.request(address));
    if (!reply) continue;  // counted by the client
    ++tally.statuses[k][reply->status];
    if (std::find(kind.statuses.begin(), kind.statuses.end(), reply->status) ==
        kind.statuses.end()) {
      tally.problem(std::string(kind.name) + " answered " + std::to_string(reply->status) + ": " +
                    reply->body.substr(0, 200));
      continue;
    }
    if (kind.synthesis && reply->status == 200 &&
        (reply->header("Content-Type").value_or("") != "audio/wav" ||
         reply->body.substr(0, 4) != "RIFF")) {
      tally.problem(std::string(kind.name) + ": 200 without WAV audio");
    }
    if (reply->status == 503) {
      if (reply->body.find("max_concurrent_requests") == std::string::npos) {
        tally.problem(std::string(kind.name) + ": 503 that is not the busy refusal");
      }
      // A client told the service is busy comes back a moment later, as SDKs do; without
      // the pause the load would be mostly busy refusals.
      std::this_thread::sleep_for(kBusyPause);
    }
    if (std::string(kind.name) == "health") {
      const auto figures = health_figures(reply->body);
      if (!figures || figures->total != figures->successful + figures->failed ||
          figures->total < last_total) {
        tally.problem("inconsistent health report: " + reply->body.substr(0, 300));
      } else {
        last_total = figures->total;
      }
    }
  }
  client.finish(health_request(), 30s);
  tally.unanswered = client.unanswered();
  tally.unannounced_closes = client.unannounced_closes();
  tally.closes_not_done = client.closes_not_done();
  tally.connections = client.connections_opened();
}

// Ten syntheses at once, each from a client address of its own; returns how many got 200.
int ten_at_once(int port, const std::string& prefix, const std::string& input = "together") {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      RawConnection c(port);
      if (!c.send(speech_request(input_body(input), admitted(prefix + std::to_string(i))))) {
        return;
      }
      const auto reply = c.read_reply(30s);
      if (reply && reply->status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  return ok.load();
}

long rss_of(TtsServer& server) {
  return resident_kib(server.process().pid()).value_or(0);
}

TEST(Soak, MixedLoadOnKeptAliveConnectionsLosesNothing) {
  const int total = scaled("KESTROVA_SOAK_REQUESTS", 20000, 10000);
  const int per_client = std::max(1, total / kClients);
  auto sim = start_sim_for_server();
  auto env = simulator_environment();
  env["OPENAI_TTS_API_KEY"] = kCallerKey;
  env["TRUSTED_PROXIES"] = "127.0.0.1";
  TtsServer server(env);
  const pid_t pid = server.process().pid();

  // Warm-up: thread stacks, vendor connections and the allocator's first arenas exist before
  // the baseline is taken; the same calls then run in the soak. The second ten ask for 2 MiB
  // of audio each, more than the audio pool keeps (64 blocks of 256 KiB): under ASan the pool
  // allocates its blocks one by one as they are first needed, so without this the baseline
  // held only as many as the warm-up needed, and the soak's peak added megabytes of kept
  // blocks that depended on how its syntheses overlapped.
  ASSERT_EQ(ten_at_once(server.port(), "2001:db8:1::"), 10);
  ASSERT_EQ(ten_at_once(server.port(), "2001:db8:2::", "[sim:perf chunks=8 size=262144] together"),
            10);
  const auto exhausted_at = Clock::now();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(
        http_request(server.port(), "POST", "/v1/audio/speech", admitted(kExhausted), "{}").status,
        400);
  }
  const HealthFigures before = fetch_health(server.port());
  ASSERT_EQ(before.total, 20);
  const long rss_baseline = rss_of(server);
  const int fds_baseline = open_descriptors(pid).value_or(0);

  std::atomic<bool> loaded{true};
  std::atomic<long> rss_peak{rss_baseline};
  const auto started = Clock::now();
  const auto deadline = started + 300s;
  std::thread monitor([&] {
    while (loaded.load() && Clock::now() < deadline + 30s) {
      const long rss = rss_of(server);
      if (rss > rss_peak.load()) rss_peak.store(rss);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<Tally> tallies(kClients);
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(run_client, server.port(), c, per_client, deadline,
                           std::ref(tallies[static_cast<std::size_t>(c)]));
    }
    for (auto& t : clients) t.join();
  }
  const auto elapsed = Clock::now() - started;
  loaded.store(false);
  monitor.join();

  // Merge what the clients saw.
  const auto& table = kinds();
  std::vector<std::map<int, long>> statuses(table.size());
  long sent = 0;
  int unanswered = 0, unannounced = 0, not_closed = 0, connections = 0;
  for (const auto& tally : tallies) {
    for (std::size_t k = 0; k < table.size(); ++k) {
      for (const auto& [status, n] : tally.statuses[k]) statuses[k][status] += n;
    }
    for (const auto& p : tally.problems) ADD_FAILURE() << p;
    sent += tally.sent;
    unanswered += tally.unanswered;
    unannounced += tally.unannounced_closes;
    not_closed += tally.closes_not_done;
    connections += tally.connections;
  }
  EXPECT_EQ(unanswered, 0) << "requests on a fresh connection without a reply";
  EXPECT_EQ(unannounced, 0) << "keep-alive replies followed by a close";
  EXPECT_EQ(not_closed, 0) << "replies announcing a close on a connection that stayed open";

  long synth_ok = 0, synth_failed = 0;
  std::map<int, long> by_status;
  long exhausted_admitted = 0;
  for (std::size_t k = 0; k < table.size(); ++k) {
    for (const auto& [status, n] : statuses[k]) {
      by_status[status] += n;
      if (table[k].synthesis && status == 200) synth_ok += n;
      if (table[k].synthesis && status == 500) synth_failed += n;
      if (std::string(table[k].name) == "exhausted_client" && status != 429) {
        exhausted_admitted += n;
      }
    }
  }
  // The exhausted client's 100 admissions leave its window 60 s after they were made, and
  // every later window admits at most 100 again.
  const auto windows =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - exhausted_at) / 60s;
  EXPECT_LE(exhausted_admitted, 100 * windows);
  EXPECT_GT(by_status[429], 0);
  EXPECT_GT(by_status[503], 0) << "the gate never filled";
  EXPECT_GT(synth_ok, 0);

  // Log lines wait in a queue for their writer thread, in the live heap too: under load (or a
  // sanitizer) the writer may still be behind. A marked request's line comes out after every
  // line queued before it.
  ASSERT_EQ(http_request(server.port(), "GET", "/health?soak=drained").status, 200);
  ASSERT_TRUE(server.wait_log("GET /health?soak=drained ", 30s));

  // The statistics count exactly the syntheses that the clients saw answered.
  const HealthFigures after = fetch_health(server.port());
  EXPECT_EQ(after.total - before.total, synth_ok + synth_failed);
  EXPECT_EQ(after.successful - before.successful, synth_ok);
  EXPECT_EQ(after.failed - before.failed, synth_failed);

  // Live C++ heap: what stays is the rate limiter's windows of the run's client addresses
  // (until its hourly sweep), at most 100 timestamps each. A leak of some dozens of bytes per
  // request would go past the bound.
  const std::int64_t addresses =
      kClients * ((per_client + kRequestsPerAddress - 1) / kRequestsPerAddress) + 31;
  EXPECT_LE(after.heap_alloc - before.heap_alloc, addresses * 2048 + 512 * 1024);

  // Connections end when the clients close them; then resident memory comes back near its
  // baseline. Not all the way: the allocator keeps most of the pages of the peak (50 clients
  // with 1 MiB bodies in flight, each decoded once more), which measured 16 to 23 MiB over
  // the baseline on 2 and on 15 cores. The bound, baseline plus 40 MiB, stays below what
  // keeping the audio of every synthesis (some 6,000 replies of 14 KiB) or every 1 MiB body
  // would add.
  int fds_after = 0;
  for (int i = 0; i < 200; ++i) {
    fds_after = open_descriptors(pid).value_or(0);
    if (fds_after <= fds_baseline) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(fds_after, fds_baseline);
  // ASan's quarantine holds freed memory back by design: there the figure is only reported.
  long rss_after = rss_of(server);
  for (int i = 0; !kSanitized && i < 100 && rss_after > rss_baseline + kRssToleranceKib; ++i) {
    std::this_thread::sleep_for(50ms);
    rss_after = rss_of(server);
  }
  if (!kSanitized) {
    EXPECT_LE(rss_after, rss_baseline + kRssToleranceKib);
  }

  // No slot leaked: the gate admits ten at once again.
  EXPECT_EQ(ten_at_once(server.port(), "2001:db8:3::"), 10);

  Figures line("soak");
  line.add("cpus", usable_cpus())
      .add("requests", sent)
      .add("clients", kClients)
      .seconds("seconds", elapsed)
      .add("syntheses_ok", synth_ok)
      .add("syntheses_failed", synth_failed)
      .add("busy_503", by_status[503])
      .add("refused_401", by_status[401])
      .add("refused_429", by_status[429])
      .add("refused_400", by_status[400])
      .add("refused_413", by_status[413])
      .add("refused_405", by_status[405])
      .add("health", statuses.back()[200])
      .add("connections", connections)
      .add("unanswered", unanswered)
      .add("unannounced_closes", unannounced)
      .add("stats_total", after.total - before.total)
      .add("rss_baseline_kib", rss_baseline)
      .add("rss_peak_kib", rss_peak.load())
      .add("rss_after_kib", rss_after)
      .add("heap_alloc_before", before.heap_alloc)
      .add("heap_alloc_after", after.heap_alloc)
      .add("sanitized", kSanitized ? 1 : 0);
}

}  // namespace
}  // namespace kestrova::testing::integration
