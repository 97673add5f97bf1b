#include "fleet/redis_store.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>

#include "common/live_tasks.h"

namespace kestrova::fleet {

namespace {

// Sliding window: members scored by Redis's own clock in microseconds; at most ARGV[1] of
// them later than now - ARGV[2] µs. A refused request is not recorded. KEYS[1] is the
// client's set; ARGV[3] a member unique to this request.
constexpr const char* kRateWindowScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - tonumber(ARGV[2]))
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[1]) then
  return 0
end
redis.call('ZADD', KEYS[1], now, ARGV[3])
redis.call('PEXPIRE', KEYS[1], math.floor(tonumber(ARGV[2]) / 1000) + 1000)
return 1
)lua";

// Leases: holders scored by their expiry in milliseconds of Redis's clock. ARGV[1] the cap,
// ARGV[2] the time to live in ms, ARGV[3] the holder.
constexpr const char* kLeaseAcquireScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now)
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[1]) then
  return 0
end
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), ARGV[3])
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[2]) + 1000)
return 1
)lua";

// Extends the leases ARGV[2..] that still exist by ARGV[1] ms from now.
constexpr const char* kLeaseRenewScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local renewed = 0
for i = 2, #ARGV do
  renewed = renewed + redis.call('ZADD', KEYS[1], 'XX', 'CH', now + tonumber(ARGV[1]), ARGV[i])
end
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[1]) + 1000)
return renewed
)lua";

constexpr const char* kScripts[] = {kRateWindowScript, kLeaseAcquireScript, kLeaseRenewScript};

timeval to_timeval(Duration d) {
  const auto us = std::max<std::int64_t>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::text;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::array;
      break;
    default:
      out.type = RedisReply::Type::nil;
  }
  return out;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

RedisStore::RedisStore(config::RedisEndpoint endpoint, Settings settings, OnState on_state)
    : endpoint_(std::move(endpoint)),
      settings_(settings),
      on_state_(std::move(on_state)),
      backoff_(settings.minBackoff) {
  thread_ = std::thread([this] { loop(); });
}

RedisStore::~RedisStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (context_) redisFree(context_);
}

bool RedisStore::usable() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void RedisStore::enqueue(Call call, std::function<void(Result<RedisReply>)> done) {
  Job job;
  job.call = std::move(call);
  job.deadline = Clock::now() + settings_.operationTimeout;
  job.done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    // Before the first attempt has ended, wait for it (within the deadline) rather than
    // decide locally what the fleet should decide.
    if (connected_ || !tried_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // Fail at once while Redis is unusable: the caller decides locally.
  job.done(make_error("Redis unusable"));
}

void RedisStore::send(std::vector<std::string> argv) {
  Job job;
  job.argv = std::move(argv);
  job.deadline = Clock::now() + settings_.operationTimeout;
  std::lock_guard lock(mutex_);
  if (!connected_) return;  // what it would have undone expires by itself
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

void RedisStore::every(Duration interval, std::function<std::optional<Call>()> make) {
  std::lock_guard lock(mutex_);
  periodic_interval_ = interval;
  periodic_ = std::move(make);
  next_periodic_ = Clock::now() + interval;
  wake_.notify_one();
}

void RedisStore::set_state(bool usable, const std::string& detail) {
  const int state = usable ? 1 : 0;
  if (state == state_) return;
  const bool first = state_ == -1;
  state_ = state;
  if (on_state_) on_state_(usable, first, detail);
}

void RedisStore::disconnect(const std::string& why) {
  if (context_) {
    redisFree(context_);
    context_ = nullptr;
  }
  last_error_ = why;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    tried_ = true;
    next_connect_ = Clock::now() + backoff_;
    dropped.swap(jobs_);
  }
  backoff_ = std::min(settings_.maxBackoff, backoff_ * 2);
  for (auto& job : dropped) {
    if (job.done) job.done(make_error("Redis unusable: " + why));
  }
  set_state(false, why);
}

Result<RedisReply> RedisStore::command(const std::vector<std::string>& argv,
                                       Clock::time_point deadline) {
  if (!context_) return make_error("Redis unusable: " + last_error_);
  const auto left = deadline - Clock::now();
  if (left <= Duration::zero()) return make_error("Redis operation deadline passed");
  redisSetTimeout(context_, to_timeval(left));
  std::vector<const char*> args;
  std::vector<std::size_t> lengths;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(args.size()), args.data(), lengths.data()));
  if (!reply) {
    const std::string why = context_->errstr[0] ? context_->errstr : "connection lost";
    disconnect(why);
    return make_error("Redis unusable: " + why);
  }
  RedisReply converted = convert(reply);
  freeReplyObject(reply);
  if (converted.type == RedisReply::Type::error &&
      (starts_with(converted.text, "NOAUTH") || starts_with(converted.text, "WRONGPASS"))) {
    disconnect(converted.text);
    return make_error("Redis unusable: " + converted.text);
  }
  return converted;
}

std::vector<std::string> RedisStore::argv_of(const Job& job) const {
  if (!job.call) return job.argv;
  const Call& call = *job.call;
  std::vector<std::string> argv{"EVALSHA", shas_[static_cast<std::size_t>(call.script)],
                                std::to_string(call.keys.size())};
  argv.insert(argv.end(), call.keys.begin(), call.keys.end());
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  return argv;
}

void RedisStore::execute_batch(std::vector<Job>& jobs) {
  std::vector<Job> live;
  for (auto& job : jobs) {
    if (Clock::now() >= job.deadline) {
      if (job.done) job.done(make_error("Redis operation deadline passed"));
    } else {
      live.push_back(std::move(job));
    }
  }
  if (live.size() == 1) {
    auto reply = execute(live.front());
    if (live.front().done) live.front().done(std::move(reply));
    return;
  }
  if (live.empty()) return;
  if (!context_) {
    for (auto& job : live) {
      if (job.done) job.done(make_error("Redis unusable: " + last_error_));
    }
    return;
  }
  auto earliest = live.front().deadline;
  for (const auto& job : live) earliest = std::min(earliest, job.deadline);
  redisSetTimeout(context_, to_timeval(earliest - Clock::now()));
  for (const auto& job : live) {
    const auto argv = argv_of(job);
    std::vector<const char*> args;
    std::vector<std::size_t> lengths;
    for (const auto& a : argv) {
      args.push_back(a.data());
      lengths.push_back(a.size());
    }
    redisAppendCommandArgv(context_, static_cast<int>(args.size()), args.data(), lengths.data());
  }
  std::size_t answered = 0;
  for (; answered < live.size(); ++answered) {
    Job& job = live[answered];
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK || !raw) {
      const std::string why = context_->errstr[0] ? context_->errstr : "connection lost";
      disconnect(why);
      break;
    }
    auto* reply = static_cast<redisReply*>(raw);
    RedisReply converted = convert(reply);
    freeReplyObject(reply);
    if (converted.type == RedisReply::Type::error) {
      if (starts_with(converted.text, "NOSCRIPT")) {
        // Loaded again and retried on its own once the pipeline has been read.
        continue;
      }
      if (job.done) job.done(make_error("Redis error: " + converted.text));
      job.done = nullptr;
      continue;
    }
    if (job.done) job.done(std::move(converted));
    job.done = nullptr;
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    Job& job = live[i];
    if (!job.done) continue;
    if (i < answered) {
      auto reply = execute(job);  // a NOSCRIPT one
      job.done(std::move(reply));
    } else {
      job.done(make_error("Redis unusable: " + last_error_));
    }
  }
}

Result<RedisReply> RedisStore::execute(const Job& job) {
  if (!job.call) return command(job.argv, job.deadline);
  const Call& call = *job.call;
  const auto index = static_cast<std::size_t>(call.script);
  auto evalsha = [&]() { return command(argv_of(job), job.deadline); };
  auto reply = evalsha();
  if (reply.ok() && reply.value().type == RedisReply::Type::error &&
      starts_with(reply.value().text, "NOSCRIPT")) {
    // The script cache was flushed (SCRIPT FLUSH, a failover): load it again, once.
    auto loaded = command({"SCRIPT", "LOAD", kScripts[index]}, job.deadline);
    if (!loaded.ok()) return loaded.error();
    if (loaded.value().type != RedisReply::Type::text) {
      return make_error("SCRIPT LOAD failed: " + loaded.value().text);
    }
    shas_[index] = loaded.value().text;
    reply = evalsha();
  }
  if (reply.ok() && reply.value().type == RedisReply::Type::error) {
    return make_error("Redis error: " + reply.value().text);
  }
  return reply;
}

void RedisStore::connect() {
  const timeval timeout = to_timeval(settings_.connectTimeout);
  redisContext* c = endpoint_.socketPath.empty()
                        ? redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, timeout)
                        : redisConnectUnixWithTimeout(endpoint_.socketPath.c_str(), timeout);
  if (!c || c->err) {
    const std::string why = c ? c->errstr : "cannot allocate a Redis context";
    if (c) redisFree(c);
    disconnect(why);
    return;
  }
  context_ = c;
  const auto deadline = Clock::now() + settings_.connectTimeout;
  auto check = [&](Result<RedisReply> r, std::string_view what) {
    if (!r.ok()) return false;  // disconnect() already ran
    if (r.value().type == RedisReply::Type::error) {
      disconnect(std::string(what) + ": " + r.value().text);
      return false;
    }
    return true;
  };
  if (!endpoint_.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!endpoint_.user.empty()) auth.push_back(endpoint_.user);
    auth.push_back(endpoint_.password);
    if (!check(command(auth, deadline), "AUTH")) return;
  }
  if (endpoint_.db != 0 &&
      !check(command({"SELECT", std::to_string(endpoint_.db)}, deadline), "SELECT")) {
    return;
  }
  shas_.clear();
  for (const char* script : kScripts) {
    auto loaded = command({"SCRIPT", "LOAD", script}, deadline);
    if (!check(loaded, "SCRIPT LOAD")) return;
    shas_.push_back(loaded.value().text);
  }
  backoff_ = settings_.minBackoff;
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
    tried_ = true;
  }
  set_state(true, {});
}

void RedisStore::loop() {
  LiveTask live_task;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    if (!connected_ && now >= next_connect_) {
      lock.unlock();
      connect();
      lock.lock();
      continue;
    }
    if (connected_ && periodic_ && now >= next_periodic_) {
      next_periodic_ = now + periodic_interval_;
      auto make = periodic_;
      lock.unlock();
      if (auto call = make()) {
        Job job;
        job.call = std::move(*call);
        job.deadline = Clock::now() + settings_.operationTimeout;
        (void)execute(job);
      }
      lock.lock();
      continue;
    }
    if (jobs_.empty()) {
      // Bounded, so that a far-off (or unset) time never overflows the wait.
      const auto until =
          std::min(connected_ ? next_periodic_ : next_connect_, now + std::chrono::seconds(1));
      wake_.wait_until(lock, until);
      continue;
    }
    // Everything queued goes out as one pipeline: one round trip for all waiting requests.
    std::vector<Job> batch;
    while (!jobs_.empty() && batch.size() < 64) {
      batch.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    lock.unlock();
    execute_batch(batch);
    lock.lock();
  }
}

}  // namespace kestrova::fleet
