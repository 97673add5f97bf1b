// Hostile bytes on many connections at once: the server must answer or close each, stay up,
// and serve ordinary requests afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Keeps the low 8 bits of each draw, so zero bytes and line breaks occur too; the result must be
// handled by its length, not as a C string.
std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

TEST(GarbageInput, EveryConnectionIsAnsweredOrClosedAndTheServerStaysUp) {
  TtsServer server(base_environment(), ServerBuild::ShortLimits);
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 rng(20261230);
  const std::vector<std::string> prefixes = {
      "",
      "GET / HTTP/1.1\r\n",
      "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551615\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: a\r\nX: \x01\x02\r\n\r\n",
      "GET /%%%%%%%% HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET " + std::string(9000, '/') + " HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  std::vector<std::string> inputs;
  for (int round = 0; round < 12; ++round) {
    // 12 rounds of 7 prefixes make 84 inputs, each with a tail of 0 to 2999 random bytes.
    for (const auto& prefix : prefixes) inputs.push_back(prefix + random_bytes(rng, rng() % 3000));
  }
  // Bounded: each connection gets one input and at most a few seconds.
  std::vector<std::thread> clients;
  std::atomic<int> settled{0};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The threads read inputs by reference, so the vector must not change until they are joined.
    clients.emplace_back([&, i] {
      RawConnection c(server.port());
      (void)c.send(inputs[i]);
      // Ends the sending side only: the server sees the end of input and can still reply. A failed
      // send is ignored, since the server may close before it has read everything.
      c.shutdown_write();
      if (c.wait_closed(8s)) ++settled;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(settled.load(), static_cast<int>(inputs.size()));
  // A zero wait just polls: no value means the process has not exited.
  EXPECT_FALSE(server.process().wait_exit(0ms).has_value()) << server.log();
  const auto health = http_request(server.port(), "GET", "/health");
  // The status matters less than getting a well-formed reply after the flood.
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(http_request(server.port(), "GET", "/nowhere").status, 404);
}

}  // namespace
}  // namespace kestrova::testing
