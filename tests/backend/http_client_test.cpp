// The backend HTTP client's pool, limits, body reads and cancellation, on client instances of
// the test's own.
#include "backend/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/synthesis.h"
#include "tests/backend/sim_helpers.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::backend {
namespace {

using namespace std::chrono_literals;
using kestrova::testing::VendorSim;
using kestrova::testing::VendorSimOptions;
using testing::eventually;
using testing::simHeaders;

HttpClientOptions testOptions() {
  HttpClientOptions options;
  options.caFile = VendorSim::ca_file();
  return options;
}

// One whole exchange; the status, or -1 when it failed.
int exchange(HttpClient& client, VendorSim& sim, const std::string& text, Duration timeout = 20s) {
  auto response = client.postStream(sim.url(), simHeaders(sim),
                                    synthesisRequestBody(sim.options().speaker, text, 0), timeout);
  if (!response.ok()) return -1;
  std::string body;
  if (!response.value().body.readAll(body).ok()) return -1;
  return response.value().status;
}

// `count` exchanges at once that the simulator holds until all of them have arrived.
void heldExchangesAtOnce(HttpClient& client, VendorSim& sim, int count) {
  std::vector<std::thread> threads;
  std::vector<int> statuses(static_cast<std::size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    threads.emplace_back(
        [&, i] { statuses[static_cast<std::size_t>(i)] = exchange(client, sim, "[sim:hold]x"); });
  }
  const bool allHeld = eventually([&] { return sim.held() == count; }, 15s);
  sim.release_held();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(allHeld);
  for (const int status : statuses) ASSERT_EQ(status, 200);
}

TEST(HttpClientPool, KeepsIdleConnectionsWithinPerHostAndTotalLimits) {
  HttpClientOptions options = testOptions();
  options.maxIdlePerHost = 2;
  options.maxIdle = 3;
  HttpClient client(options);
  VendorSim first(VendorSimOptions{.speech = "tone"});
  VendorSim second(VendorSimOptions{.speech = "tone"});

  heldExchangesAtOnce(client, first, 4);
  EXPECT_EQ(first.connections_accepted(), 4);
  EXPECT_EQ(client.idleConnections(), 2u);
  // The two kept connections really are reused.
  heldExchangesAtOnce(client, first, 2);
  EXPECT_EQ(first.connections_accepted(), 4);

  heldExchangesAtOnce(client, second, 2);
  EXPECT_EQ(client.idleConnections(), 3u) << "the total limit evicts the longest idle";
  // One connection of the first host survived the eviction.
  ASSERT_EQ(exchange(client, first, "x"), 200);
  EXPECT_EQ(first.connections_accepted(), 4);
}

TEST(HttpClientPool, ClosesConnectionsIdleForTheIdleTimeout) {
  HttpClientOptions options = testOptions();
  options.idleTimeout = 300ms;
  HttpClient client(options);
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  ASSERT_EQ(exchange(client, sim, "x"), 200);
  EXPECT_EQ(client.idleConnections(), 1u);
  EXPECT_TRUE(eventually([&] { return client.idleConnections() == 0; }, 5s));
  ASSERT_EQ(exchange(client, sim, "x"), 200);
  EXPECT_EQ(sim.connections_accepted(), 2);
}

TEST(HttpClientPool, BrokenOrUnfinishedExchangesDoNotReturnTheirConnection) {
  HttpClient client(testOptions());
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  EXPECT_EQ(exchange(client, sim, "[sim:abrupt_close]x"), -1);
  EXPECT_EQ(client.idleConnections(), 0u);
  {
    // The stall keeps the body unfinished whatever the network timing.
    auto response =
        client.postStream(sim.url(), simHeaders(sim),
                          synthesisRequestBody("test-speaker", "[sim:stall ms=3000]x", 0), 20s);
    ASSERT_TRUE(response.ok()) << response.error().message;
    char first[16];
    ASSERT_TRUE(response.value().body.read(first, sizeof first).ok());
    response.value().body.close();  // closed before the end of the body
  }
  EXPECT_EQ(client.idleConnections(), 0u);
  ASSERT_EQ(exchange(client, sim, "x"), 200);
  EXPECT_EQ(client.idleConnections(), 1u);
  EXPECT_EQ(sim.connections_accepted(), 3);
}

TEST(HttpClientLimits, ExchangeLimitCapsALongerTimeout) {
  HttpClientOptions options = testOptions();
  options.exchangeLimit = 400ms;
  HttpClient client(options);
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(client, sim, "[sim:stall ms=4000]x", 60s), -1);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);  // libcurl's timer may fire a fraction of a millisecond early
  EXPECT_LT(took, 3500ms);
}

TEST(HttpClientLimits, RefusesBadRequestsBeforeAnyTraffic) {
  HttpClient client(testOptions());
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  HeaderMap injected = simHeaders(sim);
  injected["X-Api-Key"] = "key\r\nX-Evil: 1";
  HeaderMap badName = simHeaders(sim);
  badName["Bad Name"] = "v";
  const struct {
    const char* name;
    std::string url;
    HeaderMap headers;
    const char* error;
  } cases[] = {
      {"plain http",
       "http://127.0.0.1:" + std::to_string(sim.port()) + "/api/v3/tts/unidirectional",
       simHeaders(sim), "unsupported scheme http"},
      {"not an address", "127.0.0.1 nothing", simHeaders(sim), "invalid address"},
      {"line break in a value", sim.url(), injected, "invalid value for header X-Api-Key"},
      {"space in a name", sim.url(), badName, "invalid header name Bad Name"},
  };
  for (const auto& c : cases) {
    const auto response = client.postStream(c.url, c.headers, "{}", 20s);
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_NE(response.error().message.find(c.error), std::string::npos)
        << c.name << ": " << response.error().message;
  }
  EXPECT_TRUE(sim.requests().empty());
}

TEST(HttpClientLimits, SubMillisecondTimeoutStillLimitsTheExchange) {
  HttpClient client(testOptions());
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  const auto response = client.postStream(
      sim.url(), simHeaders(sim),
      synthesisRequestBody("test-speaker", "[sim:header_delay ms=4000]x", 0), 500us);
  ASSERT_FALSE(response.ok());
  // libcurl's own timer ended it, not the client's fallback guard: 500µs was not read as
  // "no limit".
  EXPECT_NE(response.error().message.find("Timeout was reached"), std::string::npos)
      << response.error().message;
  EXPECT_NE(response.error().message.find("(deadline 500µs)"), std::string::npos)
      << response.error().message;
}

// A read smaller than the piece libcurl hands over keeps the rest for the next read, and a full
// buffer pauses the transfer until the next read resumes it. Whatever the read sizes, the body
// arrives whole and in order, and the exchange still ends complete, its connection pooled.
TEST(HttpClientBody, ReadsOfAnySizeDeliverTheWholeBodyInOrder) {
  HttpClient client(testOptions());
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  const HeaderMap headers = simHeaders(sim);  // one request id, so that every answer is the same
  const std::string request =
      synthesisRequestBody(sim.options().speaker, "[sim:perf chunks=24 size=8192]x", 0);
  auto whole = client.postStream(sim.url(), headers, request, 20s);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  std::string expected;
  ASSERT_TRUE(whole.value().body.readAll(expected).ok());
  whole.value().body.close();
  // Several of libcurl's 64 KiB receive buffers, so that pieces are left over and pauses held.
  ASSERT_GT(expected.size(), 3u * 64 * 1024);

  const std::vector<std::size_t> readSizes[] = {{1}, {7, 1, 4093}, {64 * 1024 + 3, 1, 300}};
  for (const auto& sizes : readSizes) {
    auto response = client.postStream(sim.url(), headers, request, 20s);
    ASSERT_TRUE(response.ok()) << response.error().message;
    std::vector<char> buffer(*std::max_element(sizes.begin(), sizes.end()));
    std::string got;
    for (std::size_t i = 0;; ++i) {
      const std::size_t capacity = sizes[i % sizes.size()];
      const auto read = response.value().body.read(buffer.data(), capacity);
      ASSERT_TRUE(read.ok()) << "read size " << capacity << ": " << read.error().message;
      ASSERT_LE(read.value(), capacity);
      if (read.value() == 0) break;
      got.append(buffer.data(), read.value());
    }
    EXPECT_EQ(got.size(), expected.size()) << "first read size " << sizes.front();
    EXPECT_TRUE(got == expected) << "first read size " << sizes.front();
    response.value().body.close();
    EXPECT_EQ(client.idleConnections(), 1u) << "first read size " << sizes.front();
  }
  EXPECT_EQ(sim.connections_accepted(), 1);
}

// A cancel from another thread ends a waiting exchange at once, before its headers or in the
// middle of its body, and the connection is closed rather than pooled half read.
TEST(HttpClientCancel, EndsTheExchangeAtOnceWhereverItWaits) {
  HttpClient client(testOptions());
  VendorSim sim(VendorSimOptions{.speech = "tone"});
  {
    Cancellation cancel;
    std::thread canceller([&] {
      if (eventually([&] { return sim.held() == 1; }, 15s)) cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    auto response = client.postStream(sim.url(), simHeaders(sim),
                                      synthesisRequestBody(sim.options().speaker, "[sim:hold]x", 0),
                                      20s, &cancel);
    canceller.join();
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(response.error().message, "synthesis cancelled: the client closed the connection");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // not the hold's two minutes
    EXPECT_TRUE(eventually([&] { return sim.abandoned() == 1; }, 10s));
  }
  {
    Cancellation cancel;
    auto response = client.postStream(
        sim.url(), simHeaders(sim),
        synthesisRequestBody(sim.options().speaker, "[sim:perf chunks=100 delay_ms=200]x", 0), 20s,
        &cancel);
    ASSERT_TRUE(response.ok()) << response.error().message;
    char buffer[4096];
    auto first = response.value().body.read(buffer, sizeof buffer);
    ASSERT_TRUE(first.ok());
    ASSERT_GT(first.value(), 0u);
    std::thread canceller([&] { cancel.cancel(); });
    canceller.join();
    for (;;) {  // what had arrived may still be read; then the read fails
      auto more = response.value().body.read(buffer, sizeof buffer);
      if (!more.ok()) {
        EXPECT_EQ(more.error().kind, ErrorKind::cancelled);
        break;
      }
      ASSERT_GT(more.value(), 0u) << "the stream ended as if it were whole";
    }
    response.value().body.close();
    EXPECT_EQ(client.idleConnections(), 0u);
  }
  // A request cancelled before it starts never reaches the vendor.
  Cancellation early;
  early.cancel();
  const int heads = sim.heads();
  auto refused = client.postStream(sim.url(), simHeaders(sim),
                                   synthesisRequestBody(sim.options().speaker, "x", 0), 20s, &early);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(sim.heads(), heads);
}

}  // namespace
}  // namespace kestrova::backend
