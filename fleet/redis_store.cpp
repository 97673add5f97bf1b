#include "fleet/redis_store.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

RedisStore::Periodic RedisStore::every(Duration interval,
                                       std::function<std::optional<Call>()> make) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++last_periodic_id_;
  periodic_.push_back({id, interval, std::move(make), Clock::now() + interval});
  wake_.notify_one();
  return Periodic(this, id);
}

void RedisStore::unregister(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  std::erase_if(periodic_, [id](const PeriodicEntry& e) { return e.id == id; });
  // The callback may be running on the Redis thread with its owner's `this`; the owner goes
  // once this returns. From inside that callback, waiting would never end.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  periodic_returned_.wait(lock, [&] { return running_periodic_ != id; });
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
  late_ = false;
  late_sends_.clear();  // what they would have given back expires by itself
  for (auto& job : dropped) {
    if (job.done) job.done(make_error("Redis unusable: " + why));
  }
  set_state(false, why);
}

void RedisStore::stop_taking(const std::string& why) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    tried_ = true;
    dropped.swap(jobs_);
  }
  for (auto& job : dropped) {
    if (job.done) job.done(make_error("Redis unusable: " + why));
  }
  set_state(false, why);
}

void RedisStore::answer(Job& job, Result<RedisReply> reply) {
  if (job.answered) return;
  job.answered = true;
  if (job.done) std::exchange(job.done, nullptr)(std::move(reply));
}

bool RedisStore::flush(std::string& why) {
  int done = 0;
  while (!done) {
    if (redisBufferWrite(context_, &done) != REDIS_OK) {
      why = context_->errstr[0] ? context_->errstr : "connection lost";
      return false;
    }
  }
  return true;
}

RedisStore::Read RedisStore::read_reply(Clock::time_point deadline, RedisReply& out,
                                        std::string& why) {
  // Waiting here rather than in hiredis's blocking read: its timeout marks the context
  // failed for good, and a reply that is merely late must stay readable.
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) {
      why = context_->errstr[0] ? context_->errstr : "protocol error";
      return Read::broken;
    }
    if (raw) {
      auto* reply = static_cast<redisReply*>(raw);
      out = convert(reply);
      freeReplyObject(reply);
      return Read::reply;
    }
    const auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return Read::timeout;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd wanted{context_->fd, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<std::int64_t>(ms, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      why = std::strerror(errno);
      return Read::broken;
    }
    if (ready == 0) continue;
    if (redisBufferRead(context_) != REDIS_OK) {
      why = context_->errstr[0] ? context_->errstr : "connection lost";
      return Read::broken;
    }
  }
}

Result<RedisReply> RedisStore::command(const std::vector<std::string>& argv,
                                       Clock::time_point deadline) {
  if (!context_) return make_error("Redis unusable: " + last_error_);
  const auto left = deadline - Clock::now();
  if (left <= Duration::zero()) return make_error("Redis operation deadline passed");
  redisSetTimeout(context_, to_timeval(left));  // bounds the write
  std::vector<const char*> args;
  std::vector<std::size_t> lengths;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  redisAppendCommandArgv(context_, static_cast<int>(args.size()), args.data(), lengths.data());
  std::string why;
  RedisReply converted;
  if (!flush(why)) {
    disconnect(why);
    return make_error("Redis unusable: " + why);
  }
  switch (read_reply(deadline, converted, why)) {
    case Read::reply:
      break;
    case Read::timeout:
      why = "no reply within the operation deadline";
      [[fallthrough]];
    case Read::broken:
      disconnect(why);
      return make_error("Redis unusable: " + why);
  }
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

RedisStore::Got RedisStore::await_reply(Job& job, RedisReply& out) {
  for (;;) {
    std::string why;
    switch (read_reply(job.answered ? late_until_ : job.deadline, out, why)) {
      case Read::reply:
        return job.answered ? Got::late : Got::reply;
      case Read::broken:
        disconnect(why);
        return Got::broken;
      case Read::timeout:
        if (job.answered) {
          disconnect("no reply within the late-reply grace");
          return Got::broken;
        }
        answer(job, make_error("Redis operation deadline passed"));
        if (!late_) {
          late_ = true;
          late_until_ = Clock::now() + settings_.lateReplyGrace;
          stop_taking("no reply within the operation deadline");
        }
        break;  // and read on, for the late reply
    }
  }
}

bool RedisStore::pipeline(std::vector<Job>& jobs, std::vector<bool>& noscript) {
  auto earliest = jobs.front().deadline;
  for (const auto& job : jobs) earliest = std::min(earliest, job.deadline);
  redisSetTimeout(context_, to_timeval(earliest - Clock::now()));  // bounds the write
  for (const auto& job : jobs) {
    const auto argv = argv_of(job);
    std::vector<const char*> args;
    std::vector<std::size_t> lengths;
    for (const auto& a : argv) {
      args.push_back(a.data());
      lengths.push_back(a.size());
    }
    redisAppendCommandArgv(context_, static_cast<int>(args.size()), args.data(), lengths.data());
  }
  noscript.assign(jobs.size(), false);
  std::string why;
  std::string lost_auth;
  bool whole = flush(why);
  if (!whole) disconnect(why);
  for (std::size_t i = 0; whole && i < jobs.size(); ++i) {
    Job& job = jobs[i];
    RedisReply reply;
    const Got got = await_reply(job, reply);
    if (got == Got::broken) {
      whole = false;
      break;
    }
    if (got == Got::late) {
      if (job.call && job.call->late && reply.type != RedisReply::Type::error) {
        auto argv = job.call->late(reply);
        if (!argv.empty()) late_sends_.push_back(std::move(argv));
      }
      continue;
    }
    if (reply.type == RedisReply::Type::error) {
      if (starts_with(reply.text, "NOSCRIPT")) {
        noscript[i] = true;
        continue;
      }
      if (starts_with(reply.text, "NOAUTH") || starts_with(reply.text, "WRONGPASS")) {
        lost_auth = reply.text;
      }
      answer(job, make_error("Redis error: " + reply.text));
      continue;
    }
    answer(job, std::move(reply));
  }
  if (whole && !lost_auth.empty()) {
    disconnect(lost_auth);
    whole = false;
  }
  if (!whole) {
    for (auto& job : jobs) answer(job, make_error("Redis unusable: " + last_error_));
  }
  return whole;
}

void RedisStore::execute_batch(std::vector<Job>& jobs) {
  std::vector<Job> live;
  for (auto& job : jobs) {
    if (Clock::now() >= job.deadline) {
      answer(job, make_error("Redis operation deadline passed"));
    } else {
      live.push_back(std::move(job));
    }
  }
  if (live.empty()) return;
  if (!context_) {
    for (auto& job : live) answer(job, make_error("Redis unusable: " + last_error_));
    return;
  }
  std::vector<bool> noscript;
  if (pipeline(live, noscript)) {
    // The script cache was flushed (SCRIPT FLUSH, a failover): each script is loaded again,
    // once, and its calls run once more.
    std::vector<Job> again;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (noscript[i]) again.push_back(std::move(live[i]));
    }
    bool loaded = true;
    for (std::size_t index = 0; loaded && !again.empty() && index < shas_.size(); ++index) {
      const bool wanted = std::any_of(again.begin(), again.end(), [index](const Job& job) {
        return job.call && static_cast<std::size_t>(job.call->script) == index;
      });
      if (!wanted) continue;
      auto reply = command({"SCRIPT", "LOAD", kScripts[index]}, again.front().deadline);
      loaded = reply.ok() && reply.value().type == RedisReply::Type::text;
      if (loaded) {
        shas_[index] = reply.value().text;
      } else {
        const std::string why = reply.ok() ? "SCRIPT LOAD failed: " + reply.value().text
                                           : reply.error().message;
        for (auto& job : again) answer(job, make_error(why));
      }
    }
    if (!again.empty()) {
      if (loaded && context_ && pipeline(again, noscript)) {
        for (std::size_t i = 0; i < again.size(); ++i) {
          if (noscript[i]) {
            answer(again[i], make_error("Redis error: NOSCRIPT after SCRIPT LOAD"));
          }
        }
      }
      for (auto& job : again) answer(job, make_error("Redis unusable: " + last_error_));
    }
  }
  finish_late();
}

void RedisStore::finish_late() {
  if (!late_ || !context_) return;
  // Every owed reply has come: what they asked for goes out now, behind their scripts.
  if (!late_sends_.empty()) {
    std::vector<Job> sends;
    for (auto& argv : late_sends_) {
      Job job;
      job.argv = std::move(argv);
      job.deadline = Clock::now() + settings_.operationTimeout;
      sends.push_back(std::move(job));
    }
    late_sends_.clear();
    late_until_ = Clock::now() + settings_.lateReplyGrace;
    std::vector<bool> noscript;
    if (!pipeline(sends, noscript)) return;  // dropped already
  }
  // Redis was too slow for the deadline: reconnect with backoff, as after any failure.
  disconnect("no reply within the operation deadline");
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
    auto due = periodic_.end();
    auto next_periodic = Clock::time_point::max();
    for (auto it = periodic_.begin(); it != periodic_.end(); ++it) {
      if (it->next < next_periodic) {
        next_periodic = it->next;
        due = it;
      }
    }
    if (connected_ && due != periodic_.end() && now >= due->next) {
      due->next = now + due->interval;
      const std::uint64_t id = due->id;
      std::optional<Call> call;
      {
        // A copy, called unlocked: its registration may go meanwhile, and waits for this.
        auto make = due->make;
        running_periodic_ = id;
        lock.unlock();
        call = make();
        lock.lock();
      }
      running_periodic_ = 0;
      periodic_returned_.notify_all();
      if (call) {
        std::vector<Job> batch(1);
        batch.front().call = std::move(*call);
        batch.front().deadline = Clock::now() + settings_.operationTimeout;
        lock.unlock();
        execute_batch(batch);
        lock.lock();
      }
      continue;
    }
    if (jobs_.empty()) {
      // Bounded, so that a far-off (or unset) time never overflows the wait.
      const auto until =
          std::min(connected_ ? next_periodic : next_connect_, now + std::chrono::seconds(1));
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
