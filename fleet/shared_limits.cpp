// The shared limits on Redis: the rate window and the fleet gate, each with the Lua scripts it
// runs, and their start-up.
#include "fleet/shared_limits.h"

#include <sys/random.h>

#include <chrono>

#include "common/logger.h"
#include "observability/metrics/metrics.h"
#include "speech/client_key.h"
#include "speech/rate_limiter.h"

namespace kestrova::fleet {

using speech::SharedAnswer;

namespace {

SharedAnswer answer_of(const Result<RedisReply>& reply) {
  if (!reply.ok() || reply.value().type != RedisReply::Type::integer) {
    return SharedAnswer::unavailable;
  }
  return reply.value().integer == 1 ? SharedAnswer::admitted : SharedAnswer::refused;
}

}  // namespace

std::string newInstanceName() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(t >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (const unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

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

}  // namespace

RedisRateWindow::RedisRateWindow(RedisStore& store, std::string prefix, int limit, Duration window,
                                 std::string instance)
    : store_(store),
      script_(store.register_script(kRateWindowScript)),
      prefix_(prefix + "rate:"),
      digest_prefix_(std::move(prefix) + "ratehash:"),
      limit_(std::to_string(limit)),
      window_us_(
          std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(window).count())),
      instance_(std::move(instance)) {}

server::Awaitable<SharedAnswer> RedisRateWindow::allow(const std::string& client) {
  // Built before the co_await: GCC 12 miscompiles braced lists inside one.
  RedisStore::Call call;
  call.script = script_;
  // A text longer than any address goes by its digest, under keys of their own, so what a
  // client writes never sets the size of what is sent to and kept in Redis.
  call.keys.push_back(client.size() > speech::kMaxKeyText
                          ? digest_prefix_ + speech::keyDigestHex(client)
                          : prefix_ + client);
  call.args = {limit_, window_us_,
               instance_ + ":" + std::to_string(counter_.fetch_add(1, std::memory_order_relaxed))};
  const auto reply = co_await store_.run(std::move(call));
  co_return answer_of(reply);
}

namespace {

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

}  // namespace

RedisFleetGate::RedisFleetGate(RedisStore& store, std::string prefix, int cap, Duration leaseTtl,
                               std::string instance)
    : store_(store),
      acquire_script_(store.register_script(kLeaseAcquireScript)),
      renew_script_(store.register_script(kLeaseRenewScript)),
      key_(std::move(prefix) + "fleet:leases"),
      cap_(cap),
      ttl_ms_(
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(leaseTtl).count())),
      instance_(std::move(instance)) {
  renewals_ = store_.every(leaseTtl / 3, [this] { return renewal(); });
}

std::string RedisFleetGate::member(std::uint64_t lease) const {
  return instance_ + ":" + std::to_string(lease);
}

server::Awaitable<SharedAnswer> RedisFleetGate::acquire(std::uint64_t& lease) {
  lease = counter_.fetch_add(1, std::memory_order_relaxed);
  std::string holder = member(lease);
  {
    // Held from before the request, so that a renewal cannot miss a lease it just won.
    std::lock_guard lock(mutex_);
    held_.emplace(lease, holder);
  }
  RedisStore::Call call;
  call.script = acquire_script_;
  call.keys.push_back(key_);
  call.args = {std::to_string(cap_), ttl_ms_, holder};
  // Should Redis record the lease but answer after the deadline, this instance has gone on
  // without it: it goes back at once rather than block the fleet for a whole time to live.
  call.late = [key = key_, holder](const RedisReply& late) -> std::vector<std::string> {
    if (late.type == RedisReply::Type::integer && late.integer == 1) return {"ZREM", key, holder};
    return {};
  };
  const auto reply = co_await store_.run(std::move(call));
  const SharedAnswer answer = answer_of(reply);
  if (answer != SharedAnswer::admitted) {
    std::lock_guard lock(mutex_);
    held_.erase(lease);
  }
  co_return answer;
}

void RedisFleetGate::release(std::uint64_t lease) {
  std::string holder;
  {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(lease);
    if (it == held_.end()) return;
    holder = std::move(it->second);
    held_.erase(it);
  }
  store_.send({"ZREM", key_, std::move(holder)});
}

std::optional<RedisStore::Call> RedisFleetGate::renewal() {
  RedisStore::Call call{renew_script_, {key_}, {ttl_ms_}, {}};
  {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return std::nullopt;
    for (const auto& [lease, holder] : held_) call.args.push_back(holder);
  }
  return call;
}

SharedLimits startSharedLimits(const config::FleetSettings& settings,
                               observability::Metrics& metrics, Duration leaseTtl) {
  SharedLimits limits;
  if (!settings.redis) return limits;
  const std::string where = settings.redis->masked();
  KLOG("Shared rate windows through Redis at %s, key prefix %s", where, settings.prefix);
  if (settings.maxConcurrent > 0) KLOG("Fleet concurrency cap: %d", settings.maxConcurrent);
  metrics.enableSharedStore();
  limits.store = std::make_unique<RedisStore>(
      *settings.redis, RedisStore::Settings{},
      [&metrics, where](bool usable, bool first, const std::string& detail) {
        metrics.setSharedStoreUp(usable);
        if (!usable) {
          KLOG(
              "警告: Redis at %s is unusable (%s); rate windows and the fleet cap fall back to "
              "local limits",
              where, detail);
        } else if (!first) {
          KLOG("Redis at %s is usable again; rate windows and the fleet cap are shared", where);
        }
      });
  const std::string instance = newInstanceName();
  limits.window = std::make_unique<RedisRateWindow>(
      *limits.store, settings.prefix, settings.rateLimit.value_or(speech::kRequestsPerWindow),
      speech::kRateWindow, instance);
  if (settings.maxConcurrent > 0) {
    limits.gate = std::make_unique<RedisFleetGate>(*limits.store, settings.prefix,
                                                   settings.maxConcurrent, leaseTtl, instance);
  }
  return limits;
}

}  // namespace kestrova::fleet
