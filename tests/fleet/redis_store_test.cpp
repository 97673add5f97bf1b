// The Redis store and the lease gate in this process against a real redis-server on loopback:
// scripts run by the handles their users registered, and come back after Redis lost its
// script cache; a lease that Redis records but answers too late for its caller goes back; and
// the renewal registration of a gate destroyed before its store never runs again, even when it
// is running at the moment of the destruction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/redis_url.h"
#include "fleet/redis_store.h"
#include "fleet/shared_limits.h"
#include "tests/support/redis_server.h"

namespace kestrova::fleet {
namespace {

using namespace std::chrono_literals;
using speech::SharedAnswer;
using testing::RedisServer;

// Polls until `done` holds, for at most `limit`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::unique_ptr<RedisStore> connected_store(const RedisServer& redis) {
  auto store = std::make_unique<RedisStore>(config::parseRedisUrl(redis.url(0)).value(),
                                            RedisStore::Settings{}, nullptr);
  EXPECT_TRUE(eventually([&] { return store->usable(); })) << "no connection to Redis";
  return store;
}

// `io` must outlive the store: the store's thread may still be inside its post of the answer
// when the awaiting coroutine has already resumed.
SharedAnswer acquire(boost::asio::io_context& io, RedisFleetGate& gate, std::uint64_t& lease) {
  io.restart();
  SharedAnswer answer = SharedAnswer::unavailable;
  boost::asio::co_spawn(
      io, [&]() -> server::Awaitable<void> { answer = co_await gate.acquire(lease); },
      boost::asio::detached);
  io.run();
  return answer;
}

// Runs `calls` at once on `io` (so that they may share one pipeline); their replies in order.
std::vector<Result<RedisReply>> run_all(boost::asio::io_context& io, RedisStore& store,
                                        std::vector<RedisStore::Call> calls) {
  std::vector<std::optional<Result<RedisReply>>> replies(calls.size());
  io.restart();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> server::Awaitable<void> {
          replies[i] = co_await store.run(std::move(calls[i]));
        },
        boost::asio::detached);
  }
  io.run();
  std::vector<Result<RedisReply>> out;
  for (auto& reply : replies) out.push_back(std::move(*reply));
  return out;
}

// The number after `field=` on the line of `name` in an INFO section; 0 when there is none.
int info_count(const RedisServer& redis, const std::string& section, const std::string& name,
               const std::string& field) {
  const std::string info = redis.cli({"INFO", section});
  std::smatch match;
  if (!std::regex_search(info, match, std::regex(name + ":(?:.*,)?" + field + "=([0-9]+)"))) {
    return 0;
  }
  return std::stoi(match[1]);
}

// A connection of the test's own, that holds Redis in DEBUG SLEEP while the store talks to it.
class Sleeper {
 public:
  explicit Sleeper(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Sleeper() { ::close(fd_); }
  void sleep(const std::string& seconds) {
    const std::string command = "DEBUG SLEEP " + seconds + "\r\n";
    EXPECT_EQ(::send(fd_, command.data(), command.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(command.size()));
  }
  // True once Redis has answered the sleep (it is awake again), within 5 s.
  bool woke() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char reply[16];
    return ::recv(fd_, reply, sizeof reply, 0) > 0;
  }

 private:
  int fd_;
};

TEST(FleetScripts, RunByTheirHandlesAndLoadedAgainOnceAfterAFlush) {
  RedisServer redis;
  boost::asio::io_context io;
  auto store = connected_store(redis);
  // Each answers with its own name: a call run by another script shows in its reply.
  const std::string first_lua = "return 'first:' .. KEYS[1] .. ':' .. ARGV[1]";
  const ScriptHandle first = store->register_script(first_lua);
  const ScriptHandle second = store->register_script("return 'second:' .. ARGV[1]");
  const ScriptHandle first_again = store->register_script(first_lua);
  const auto calls = [&] {
    std::vector<RedisStore::Call> all(3);
    all[0] = {first, {"k"}, {"1"}, {}};
    all[1] = {second, {}, {"2"}, {}};
    all[2] = {first_again, {"j"}, {"3"}, {}};
    return all;
  };
  const auto noscript = [&] {
    return info_count(redis, "errorstats", "errorstat_NOSCRIPT", "count");
  };
  const auto loads = [&] {
    return info_count(redis, "commandstats", "cmdstat_script\\|load", "calls");
  };

  // Registered on a connected store, each was loaded before register_script returned. After a
  // flush a call misses unless an earlier batch has loaded its script again, so the number of
  // NOSCRIPT replies depends on how the calls were batched; the number of loads does not.
  struct Round {
    std::string name;
    bool flush;  // SCRIPT FLUSH before the calls
    int loads;   // SCRIPT LOAD commands by the end of the round: one per script each time
  };
  const std::vector<Round> rounds = {
      {"loaded as they were registered", false, 2},
      {"after the cache was flushed", true, 4},
      {"by the SHA1s loaded again", false, 4},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    if (round.flush) {
      ASSERT_EQ(redis.cli({"SCRIPT", "FLUSH"}), "OK");
    }
    const int misses_before = noscript();
    auto replies = run_all(io, *store, calls());
    const std::vector<std::string> expected = {"first:k:1", "second:2", "first:j:3"};
    ASSERT_EQ(replies.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_TRUE(replies[i].ok()) << i << ": " << replies[i].error().message;
      EXPECT_EQ(replies[i].value().text, expected[i]) << i;
    }
    if (round.flush) {
      EXPECT_GE(noscript() - misses_before, 2);
    } else {
      EXPECT_EQ(noscript(), misses_before);
    }
    EXPECT_EQ(loads(), round.loads);
    EXPECT_TRUE(store->usable());
  }

  // A handle that no registration gave fails as a value, and the store goes on.
  auto unregistered = run_all(io, *store, std::vector<RedisStore::Call>(1));
  EXPECT_FALSE(unregistered.front().ok());
  EXPECT_TRUE(store->usable());
}

TEST(FleetLeases, ALeaseRecordedButAnsweredTooLateGoesBack) {
  RedisServer redis({"--enable-debug-command", "yes"});
  boost::asio::io_context io;
  auto store = connected_store(redis);
  RedisFleetGate gate(*store, "t:", 1, 15s, "late");
  Sleeper sleeper(redis.port());
  // Redis sleeps with the acquire queued behind the sleep: it runs the script on waking, after
  // the caller has gone on without it. Should the acquire get in first, it is tried again.
  SharedAnswer answer = SharedAnswer::admitted;
  for (int attempt = 0; attempt < 5 && answer != SharedAnswer::unavailable; ++attempt) {
    sleeper.sleep("0.3");
    std::uint64_t lease = 0;
    answer = acquire(io, gate, lease);
    if (answer == SharedAnswer::admitted) gate.release(lease);
    ASSERT_TRUE(sleeper.woke());
    ASSERT_TRUE(eventually([&] { return store->usable(); }));
  }
  ASSERT_EQ(answer, SharedAnswer::unavailable);
  const std::string stats = redis.cli({"INFO", "commandstats"});
  // The late lease was recorded by Redis, and taken back.
  EXPECT_NE(stats.find("cmdstat_zadd:calls="), std::string::npos) << stats;
  EXPECT_TRUE(eventually([&] { return redis.cli({"ZCARD", "t:fleet:leases"}) == "0"; }))
      << redis.cli({"ZRANGE", "t:fleet:leases", "0", "-1", "WITHSCORES"});
  // So the whole cap is there for another instance.
  RedisFleetGate other(*store, "t:", 1, 15s, "other");
  std::uint64_t lease = 0;
  EXPECT_EQ(acquire(io, other, lease), SharedAnswer::admitted);
}

TEST(FleetLeases, AGateDestroyedBeforeItsStoreIsNeverRenewedAgain) {
  // The order the benchmark and start-up's struct use. Renewals every 10 ms, with a lease held
  // so each one has work; a second registration shows that periodic calls go on afterwards.
  RedisServer redis;
  boost::asio::io_context io;
  auto store = connected_store(redis);
  auto gate = std::make_unique<RedisFleetGate>(*store, "t:", 5, 30ms, "gone");
  std::uint64_t lease = 0;
  ASSERT_EQ(acquire(io, *gate, lease), SharedAnswer::admitted);
  std::mutex mutex;
  std::condition_variable ticked;
  int ticks = 0;
  auto witness = store->every(10ms, [&]() -> std::optional<RedisStore::Call> {
    std::lock_guard lock(mutex);
    ++ticks;
    ticked.notify_all();
    return std::nullopt;
  });
  gate.reset();
  std::unique_lock lock(mutex);
  const int at_destruction = ticks;
  EXPECT_TRUE(ticked.wait_for(lock, 10s, [&] { return ticks >= at_destruction + 10; }));
  // Under ASan a renewal through the destroyed gate ends the test here with its report.
}

TEST(FleetLeases, UnregisteringWaitsForTheCallbackRunningNow) {
  RedisServer redis;
  auto store = connected_store(redis);
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false, go = false, returned = false;
  int calls = 0;
  bool unregistered_while_running = false;
  std::atomic<bool> unregistered{false};
  RedisStore::Periodic registration =
      store->every(5ms, [&]() -> std::optional<RedisStore::Call> {
        std::unique_lock lock(mutex);
        ++calls;
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return go; });
        unregistered_while_running = unregistered.load();
        returned = true;
        return std::nullopt;
      });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
  }
  std::thread unregistering([&] {
    registration.reset();
    unregistered = true;
  });
  // Time for a reset that did not wait to be over before the callback ends.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex);
    go = true;
    changed.notify_all();
  }
  unregistering.join();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(unregistered_while_running);
    EXPECT_EQ(calls, 1);
  }

  // From inside its own callback a registration goes without waiting for itself.
  std::optional<RedisStore::Periodic> self;
  int self_calls = 0;
  {
    std::lock_guard lock(mutex);  // `self` is set before the first call reads it
    self = store->every(5ms, [&]() -> std::optional<RedisStore::Call> {
      std::lock_guard inside(mutex);
      ++self_calls;
      self.reset();
      changed.notify_all();
      return std::nullopt;
    });
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return !self.has_value() || self_calls > 0; }));
  EXPECT_EQ(self_calls, 1);
}

}  // namespace
}  // namespace kestrova::fleet
