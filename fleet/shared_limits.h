// The shared limits on Redis: the per-client rate window and the fleet-wide cap on syntheses
// in progress, as the speech handler's SharedRateWindow and FleetGate. Each decision is one
// script run atomically inside Redis on Redis's clock, so instances with skewed clocks agree;
// each class owns its scripts and registers them with the store as it is made.
// A lease expires by itself `leaseTtl` after it was taken or last renewed; this instance
// renews the leases it holds every third of that, so a killed instance's leases go back to
// the fleet within `leaseTtl`. Safe from any request task.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/duration.h"
#include "config/config.h"
#include "fleet/redis_store.h"
#include "speech/shared_limits.h"

namespace kestrova::observability {
class Metrics;
}

namespace kestrova::fleet {

// A random name for this instance, so that its keys' members never collide with another's.
std::string newInstanceName();

class RedisRateWindow final : public speech::SharedRateWindow {
 public:
  RedisRateWindow(RedisStore& store, std::string prefix, int limit, Duration window,
                  std::string instance);
  server::Awaitable<speech::SharedAnswer> allow(const std::string& client) override;

 private:
  RedisStore& store_;
  const ScriptHandle script_;
  const std::string prefix_;
  const std::string digest_prefix_;
  const std::string limit_;
  const std::string window_us_;
  const std::string instance_;
  std::atomic<std::uint64_t> counter_{0};
};

class RedisFleetGate final : public speech::FleetGate {
 public:
  RedisFleetGate(RedisStore& store, std::string prefix, int cap, Duration leaseTtl,
                 std::string instance);
  server::Awaitable<speech::SharedAnswer> acquire(std::uint64_t& lease) override;
  void release(std::uint64_t lease) override;
  int cap() const override { return cap_; }

 private:
  std::optional<RedisStore::Call> renewal();
  std::string member(std::uint64_t lease) const;

  RedisStore& store_;
  const ScriptHandle acquire_script_;
  const ScriptHandle renew_script_;
  const std::string key_;
  const int cap_;
  const std::string ttl_ms_;
  const std::string instance_;
  std::atomic<std::uint64_t> counter_{0};
  std::mutex mutex_;  // guards held_
  std::unordered_map<std::uint64_t, std::string> held_;
  // Last, so it goes first: no renewal runs on the Redis thread once the fields above go.
  RedisStore::Periodic renewals_;
};

// The shared limits of one instance, as start-up makes them; empty without a Redis.
struct SharedLimits {
  std::unique_ptr<RedisStore> store;
  std::unique_ptr<RedisRateWindow> window;
  std::unique_ptr<RedisFleetGate> gate;  // only with a fleet cap
};

// Logs where the shared limits live (the password masked) and starts them. Redis becoming
// unusable, and usable again, is logged once each time and shown in `metrics`. Called once
// during start-up, on the main thread.
SharedLimits startSharedLimits(const config::FleetSettings& settings,
                               observability::Metrics& metrics, Duration leaseTtl);

}  // namespace kestrova::fleet
