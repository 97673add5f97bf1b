// What an admitted synthesis holds while the vendor works for it: a slot of the concurrency
// gate, with a fleet cap a lease of it, and its count in the in-flight gauge. They stand for
// the vendor exchange alone, never for the client's reading, and go back together in one
// fixed order when the ticket is given back or destroyed: the lease, then the slot, then the
// gauge, so that a reader who sees no synthesis in flight finds every slot free. Move-only;
// may be given back on any thread (the gate, the fleet gate and the metrics are safe from any).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "observability/metrics/metrics.h"
#include "speech/concurrency_gate.h"
#include "speech/shared_limits.h"

namespace kestrova::speech {

class Ticket {
 public:
  Ticket() = default;
  explicit Ticket(ConcurrencyGate::Slot slot) : slot_(std::in_place, std::move(slot)) {}
  Ticket(Ticket&& other) noexcept
      : slot_(std::move(other.slot_)),
        fleet_(std::exchange(other.fleet_, nullptr)),
        lease_(other.lease_),
        metrics_(std::exchange(other.metrics_, nullptr)) {
    other.slot_.reset();
  }
  Ticket& operator=(Ticket&& other) noexcept {
    if (this != &other) {
      give_back();
      if (other.slot_) slot_.emplace(std::move(*other.slot_));
      other.slot_.reset();
      fleet_ = std::exchange(other.fleet_, nullptr);
      lease_ = other.lease_;
      metrics_ = std::exchange(other.metrics_, nullptr);
    }
    return *this;
  }
  Ticket(const Ticket&) = delete;
  ~Ticket() { give_back(); }

  // Whether it holds a slot (the gate had one free).
  explicit operator bool() const { return slot_ && *slot_; }

  void hold_lease(FleetGate* gate, std::uint64_t lease) {
    fleet_ = gate;
    lease_ = lease;
  }
  // Counted in flight from now until given back; `metrics` may be null.
  void count_in_flight(observability::Metrics* metrics) {
    metrics_ = metrics;
    if (metrics_ != nullptr) metrics_->synthesisStarted();
  }

  // Idempotent.
  void give_back() {
    if (fleet_ != nullptr) std::exchange(fleet_, nullptr)->release(lease_);
    slot_.reset();
    if (metrics_ != nullptr) std::exchange(metrics_, nullptr)->synthesisEnded();
  }

 private:
  std::optional<ConcurrencyGate::Slot> slot_;
  FleetGate* fleet_ = nullptr;
  std::uint64_t lease_ = 0;
  observability::Metrics* metrics_ = nullptr;
};

}  // namespace kestrova::speech
