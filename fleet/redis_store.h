// The store that the shared limits speak to Redis through: one thread of its own speaks to
// Redis through hiredis's blocking API, so no I/O thread ever waits on Redis. Request
// coroutines queue operations and are resumed on their own executor with the answer. Every
// operation has a short deadline; when Redis fails (down, slow, refusing, a wrong password)
// operations fail at once until a reconnect, tried with backoff, succeeds. The owner hears of
// each change between usable and unusable once, through `on_state`. Safe from any thread.
//
// The store runs Lua scripts without knowing what they are for: each user registers its own
// text and runs it by the handle it got. Every connection loads the registered scripts once,
// in the order they were registered, and runs them by their SHA1 (EVALSHA); when Redis has
// lost its script cache (SCRIPT FLUSH, a failover), a script is loaded again and run once more.
//
// A reply that misses its deadline may still come: Redis may have run the script all the same
// (it was slow, not gone). Its caller is answered with an error at once and the store stops
// taking work, but the connection is kept for `lateReplyGrace` to read the replies still owed
// on it; each late reply goes to its call's `late` hook, whose command (such as giving back a
// lease Redis recorded) is sent on that same connection, after the script, before it is
// dropped and the usual reconnect begins.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/result.h"
#include "config/redis_url.h"
#include "fleet/redis_connection.h"
#include "server/http_types.h"

namespace kestrova::fleet {

// A Lua script registered with one store, by which its calls name it; valid with that store
// only. A default one names no script: a call with it fails.
class ScriptHandle {
 public:
  ScriptHandle() = default;

 private:
  friend class RedisStore;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  explicit ScriptHandle(std::size_t index) : index_(index) {}
  std::size_t index_ = kNone;
};

class RedisStore {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    Duration operationTimeout = std::chrono::milliseconds(50);
    Duration connectTimeout = std::chrono::milliseconds(200);
    Duration minBackoff = std::chrono::milliseconds(100);
    Duration maxBackoff = std::chrono::seconds(5);
    Duration lateReplyGrace = std::chrono::seconds(1);
  };

  // One script call: the keys and arguments of EVALSHA.
  struct Call {
    ScriptHandle script;
    std::vector<std::string> keys;
    std::vector<std::string> args;
    // Runs on the Redis thread when the reply comes after the caller was answered (a Redis
    // error reply never reaches it); returns a plain command to send then, or nothing. It
    // must not refer to anything that may be gone by then: it captures by value.
    std::function<std::vector<std::string>(const RedisReply&)> late;
  };

  // `on_state(usable, first, detail)` runs on the Redis thread at each change (`first`: the
  // outcome of the first connection attempt); `detail` is the error that made Redis unusable.
  using OnState = std::function<void(bool usable, bool first, const std::string& detail)>;
  RedisStore(config::RedisEndpoint endpoint, Settings settings, OnState on_state);
  ~RedisStore();
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // Registers the Lua script `lua` (the same text again gives the same handle); it stays
  // registered as long as the store lives. While connected, waits until the script is loaded
  // (after the batch in progress, within the connect timeout; a failed load drops the
  // connection, as one at connecting does), so that its first call finds it in Redis's cache;
  // otherwise the next connection loads it before it takes any call.
  // Meant for a user's constructor. From the Redis thread (a callback of this store) it does
  // not wait; it must not be called holding a lock that such a callback takes.
  ScriptHandle register_script(std::string_view lua);

  // Runs a script under the operation deadline.
  server::Awaitable<Result<RedisReply>> run(Call call) {
    auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(std::optional<Result<RedisReply>>)>(
        [this, &call](auto handler) {
          // The completion handler is move-only; the job's callback must be copyable.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          enqueue(std::move(call), [shared](Result<RedisReply> reply) {
            auto executor = boost::asio::get_associated_executor(*shared);
            auto value = std::make_shared<std::optional<Result<RedisReply>>>(std::move(reply));
            boost::asio::post(
                executor, [shared, value]() mutable { std::move (*shared)(std::move(*value)); });
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }

  // Queues a plain command and does not wait for it.
  void send(std::vector<std::string> argv);

  // A registration of `every`: while it lives, its callback may run. Destroying (or reset())
  // unregisters it; from then on the callback never starts again, and when it is running at
  // that moment on the Redis thread, the destructor waits until it has returned (a callback
  // only builds a call, under its owner's lock, so that wait is short). Destroying it from
  // inside its own callback does not wait. Move-only; must not outlive its store.
  class Periodic {
   public:
    Periodic() = default;
    Periodic(Periodic&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), id_(other.id_) {}
    Periodic& operator=(Periodic&& other) noexcept {
      if (this != &other) {
        reset();
        store_ = std::exchange(other.store_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~Periodic() { reset(); }
    void reset() {
      if (store_) std::exchange(store_, nullptr)->unregister(id_);
    }

   private:
    friend class RedisStore;
    Periodic(RedisStore* store, std::uint64_t id) : store_(store), id_(id) {}
    RedisStore* store_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Every `interval` while connected, `make` (called on the Redis thread) may give a call to
  // run there (its answer is dropped), until the returned registration goes. Several may be
  // registered at once.
  [[nodiscard]] Periodic every(Duration interval, std::function<std::optional<Call>()> make);

  bool usable() const;

 private:
  struct Job {
    std::optional<Call> call;       // a script, or
    std::vector<std::string> argv;  // a plain command
    Clock::time_point deadline;
    std::function<void(Result<RedisReply>)> done;  // may be empty
    bool answered = false;                         // done has run (or would have)
  };

  struct PeriodicEntry {
    std::uint64_t id;
    Duration interval;
    std::function<std::optional<Call>()> make;
    Clock::time_point next;
  };

  using Read = RedisConnection::Read;
  enum class Got { reply, late, broken };

  void enqueue(Call call, std::function<void(Result<RedisReply>)> done);
  void unregister(std::uint64_t id);
  void loop();
  void connect();
  // Loads the registered scripts this connection has not loaded yet, in registration order.
  // False when a load failed: the connection has been dropped.
  bool load_scripts(Clock::time_point deadline);
  void disconnect(const std::string& why);
  // Takes no more work (the queued jobs fail) while the connection is kept: see the top.
  void stop_taking(const std::string& why);
  static void answer(Job& job, Result<RedisReply> reply);
  // Runs the jobs as one pipeline: one write, then the replies in order; a script whose cache
  // was flushed is loaded again and run once more.
  void execute_batch(std::vector<Job>& jobs);
  // Writes the jobs' commands and reads their replies; `noscript` marks those to run again.
  // False when the connection broke (every job then has been answered).
  bool pipeline(std::vector<Job>& jobs, std::vector<bool>& noscript);
  // The reply to `job`'s command (written already): by its deadline for its caller, or late.
  Got await_reply(Job& job, RedisReply& out);
  // Sends what the late replies asked for, then drops the connection.
  void finish_late();
  std::vector<std::string> argv_of(const Job& job) const;
  Result<RedisReply> command(const std::vector<std::string>& argv, Clock::time_point deadline);
  void set_state(bool usable, const std::string& detail);

  const config::RedisEndpoint endpoint_;
  const Settings settings_;
  const OnState on_state_;

  // Owned by the Redis thread.
  RedisConnection connection_;
  std::vector<std::string> shas_;  // of the scripts this connection loaded, by handle
  Duration backoff_;
  int state_ = -1;  // -1 unknown, 0 unusable, 1 usable
  std::string last_error_ = "not connected yet";
  bool late_ = false;  // a reply missed its deadline: reading what is owed until late_until_
  Clock::time_point late_until_{};
  std::vector<std::vector<std::string>> late_sends_;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool connected_ = false;
  bool tried_ = false;  // the first connection attempt has ended
  Clock::time_point next_connect_{};
  std::vector<PeriodicEntry> periodic_;
  std::uint64_t last_periodic_id_ = 0;
  std::uint64_t running_periodic_ = 0;  // the registration whose callback runs now; 0: none
  std::condition_variable periodic_returned_;
  std::vector<std::string> scripts_;  // the registered texts, by handle
  std::size_t loaded_scripts_ = 0;    // how many of them this connection loaded (shas_.size())
  std::condition_variable scripts_loaded_;

  std::thread thread_;
};

}  // namespace kestrova::fleet
