// Where the service is in its life, and the gate that the work in progress passes.
//
// The phase moves one way: starting (built, not serving), ready (serving), draining (still
// serving, but saying it will stop: what a readiness probe reads), stopping (no longer
// accepting; requests in progress finishing within the grace), stopped. The gate, in the
// manner of Seastar's: a synthesis enters it for as long as it runs; once the gate is closed
// nothing more enters, and closing it cancels what is inside, as though its clients had gone,
// so that no worker is held by the vendor once the grace is over. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/cancellation.h"

namespace kestrova::service {

enum class Phase { starting, ready, draining, stopping, stopped };

class Lifecycle {
 public:
  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  // Moves on to `next`; a phase already passed is never gone back to.
  void advance(Phase next);

  // A synthesis inside the gate, leaving it when destroyed. Move-only.
  class Pass {
   public:
    Pass(Pass&& other) noexcept
        : life_(std::exchange(other.life_, nullptr)), cancel_(other.cancel_) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass();
    // Whether the gate let it in; one turned away had its cancellation set.
    explicit operator bool() const { return life_ != nullptr; }

   private:
    friend class Lifecycle;
    Pass(Lifecycle* life, Cancellation* cancel) : life_(life), cancel_(cancel) {}
    Lifecycle* life_;
    Cancellation* cancel_;
  };

  // Lets the work that `cancel` stops through while the gate is open; a closed gate sets
  // `cancel` at once, so that the work ends as cancelled before it starts.
  Pass enter(Cancellation& cancel);
  // Lets nothing more in, and cancels what is inside.
  void close();
  // Waits until nothing is inside or `deadline` passes; true when nothing is. Blocks: the main
  // task only.
  bool waitEmpty(std::chrono::steady_clock::time_point deadline);
  std::size_t inside() const;

 private:
  std::atomic<Phase> phase_{Phase::starting};
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable emptied_;
  std::unordered_set<Cancellation*> inside_;
  bool closed_ = false;
};

}  // namespace kestrova::service
