// The service's limit on syntheses in progress: 10 slots unless the operator sets another
// number (KESTROVA_MAX_CONCURRENT), taken without waiting and given back by the Slot guard
// whichever way the holder ends. Safe from any thread.
#pragma once

#include <semaphore>

namespace kestrova::speech {

inline constexpr int kMaxConcurrentRequests = 10;

class ConcurrencyGate {
 public:
  class Slot {
   public:
    Slot() = default;
    explicit Slot(ConcurrencyGate* gate) : gate_(gate) {}
    Slot(Slot&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (gate_) gate_->slots_.release();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    ConcurrencyGate* gate_ = nullptr;
  };

  explicit ConcurrencyGate(int slots = kMaxConcurrentRequests) : slots_(slots) {}

  // A held slot, or an empty one when all are taken.
  Slot tryAcquire() { return slots_.try_acquire() ? Slot(this) : Slot(); }

 private:
  std::counting_semaphore<> slots_;
};

}  // namespace kestrova::speech
