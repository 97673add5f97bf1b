// Limits shared by several instances of the service: a rate window per client address and a
// cap on syntheses in progress across all of them. The speech handler asks; an implementation
// (fleet/, on Redis) answers. `unavailable` means the shared store could not decide in time:
// the handler then decides with its local limits alone. Implementations are safe from any
// request task and never block an I/O thread.
#pragma once

#include <cstdint>
#include <string>

#include "server/http_types.h"

namespace kestrova::speech {

enum class SharedAnswer { admitted, refused, unavailable };

class SharedRateWindow {
 public:
  virtual ~SharedRateWindow() = default;
  // Admits and records a request of `client`, or refuses it without recording.
  virtual server::Awaitable<SharedAnswer> allow(const std::string& client) = 0;
};

class FleetGate {
 public:
  virtual ~FleetGate() = default;
  // On `admitted`, `lease` names the lease to give back.
  virtual server::Awaitable<SharedAnswer> acquire(std::uint64_t& lease) = 0;
  // Gives a lease back; never waits.
  virtual void release(std::uint64_t lease) = 0;
  virtual int cap() const = 0;
};

}  // namespace kestrova::speech
