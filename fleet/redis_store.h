// The connection to the Redis that holds the shared limits: one thread of its own speaks to
// Redis through hiredis's blocking API, so no I/O thread ever waits on Redis. Request
// coroutines queue operations and are resumed on their own executor with the answer. Every
// operation has a short deadline; when Redis fails (down, slow, refusing, a wrong password)
// operations fail at once until a reconnect, tried with backoff, succeeds. The owner hears of
// each change between usable and unusable once, through `on_state`. Safe from any thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/duration.h"
#include "common/result.h"
#include "config/redis_url.h"
#include "server/http_types.h"

struct redisContext;

namespace kestrova::fleet {

struct RedisReply {
  enum class Type { nil, integer, text, status, array, error };
  Type type = Type::nil;
  long long integer = 0;
  std::string text;
};

// The Lua scripts the shared limits run; each decides atomically inside Redis, on its clock.
enum class Script { rate_window, lease_acquire, lease_renew };

class RedisStore {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    Duration operationTimeout = std::chrono::milliseconds(50);
    Duration connectTimeout = std::chrono::milliseconds(200);
    Duration minBackoff = std::chrono::milliseconds(100);
    Duration maxBackoff = std::chrono::seconds(5);
  };

  // One script call: the keys and arguments of EVALSHA.
  struct Call {
    Script script = Script::rate_window;
    std::vector<std::string> keys;
    std::vector<std::string> args;
  };

  // `on_state(usable, first, detail)` runs on the Redis thread at each change (`first`: the
  // outcome of the first connection attempt); `detail` is the error that made Redis unusable.
  using OnState = std::function<void(bool usable, bool first, const std::string& detail)>;
  RedisStore(config::RedisEndpoint endpoint, Settings settings, OnState on_state);
  ~RedisStore();
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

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

  // Every `interval` while connected, `make` may give a call to run on the Redis thread (its
  // answer is dropped).
  void every(Duration interval, std::function<std::optional<Call>()> make);

  bool usable() const;

 private:
  struct Job {
    std::optional<Call> call;       // a script, or
    std::vector<std::string> argv;  // a plain command
    Clock::time_point deadline;
    std::function<void(Result<RedisReply>)> done;  // may be empty
  };

  void enqueue(Call call, std::function<void(Result<RedisReply>)> done);
  void loop();
  void connect();
  void disconnect(const std::string& why);
  Result<RedisReply> execute(const Job& job);
  // Runs the jobs as one pipeline: one write, then the replies in order.
  void execute_batch(std::vector<Job>& jobs);
  std::vector<std::string> argv_of(const Job& job) const;
  Result<RedisReply> command(const std::vector<std::string>& argv, Clock::time_point deadline);
  void set_state(bool usable, const std::string& detail);

  const config::RedisEndpoint endpoint_;
  const Settings settings_;
  const OnState on_state_;

  // Owned by the Redis thread.
  redisContext* context_ = nullptr;
  std::vector<std::string> shas_;
  Duration backoff_;
  int state_ = -1;  // -1 unknown, 0 unusable, 1 usable
  std::string last_error_ = "not connected yet";

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  bool connected_ = false;
  bool tried_ = false;  // the first connection attempt has ended
  Clock::time_point next_connect_{};
  Duration periodic_interval_{0};
  std::function<std::optional<Call>()> periodic_;
  Clock::time_point next_periodic_ = Clock::time_point::max();

  std::thread thread_;
};

}  // namespace kestrova::fleet
