// A request to stop one piece of work, set by whoever learns that the work is no longer wanted
// (a connection whose client has gone) and read by the work itself (a blocking vendor
// transfer on a worker thread). One flag per request; nobody polls a global.
//
// The work may register a waker: a function that interrupts its wait (curl_multi_wakeup on
// the multi handle it polls), so that it sees the request at once instead of at its next
// timeout. cancel(), cancelled() and the waker calls are safe from any thread; the waker is
// never called after clear_waker() has returned.
#pragma once

#include <atomic>
#include <mutex>

namespace kestrova {

class Cancellation {
 public:
  using Waker = void (*)(void* context);

  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void cancel() {
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (waker_ != nullptr) waker_(context_);
  }

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // One waker at a time; set it before the wait it interrupts, so that a cancel() between
  // the check and the wait still ends the wait.
  void set_waker(Waker waker, void* context) {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    context_ = context;
  }
  // After this returns the waker is not running and will not run again.
  void clear_waker() { set_waker(nullptr, nullptr); }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;  // guards waker_ and context_, and is held while the waker runs
  Waker waker_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace kestrova
