/*
 * Moves the phase forward without a lock, and tracks running work by its cancellation under one
 * mutex.
 */
#include "service/lifecycle.h"

#include <utility>

namespace kestrova::service {

void Lifecycle::advance(Phase next) {
  Phase now = phase_.load(std::memory_order_acquire);
  // A failed exchange reloads `now`, so the loop ends once another thread has reached or passed
  // `next`.
  while (now < next && !phase_.compare_exchange_weak(now, next, std::memory_order_acq_rel)) {
  }
}

Lifecycle::Pass Lifecycle::enter(Cancellation& cancel) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that close() takes, so work racing with it is cancelled either here or
  // there.
  if (closed_) {
    cancel.cancel();
    return Pass(nullptr, &cancel);
  }
  inside_.insert(&cancel);
  return Pass(this, &cancel);
}

Lifecycle::Pass::~Pass() {
  if (life_ == nullptr) return;
  std::lock_guard lock(life_->mutex_);
  life_->inside_.erase(cancel_);
  if (life_->inside_.empty()) life_->emptied_.notify_all();
}

void Lifecycle::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (Cancellation* cancel : inside_) cancel->cancel();
}

bool Lifecycle::waitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return emptied_.wait_until(lock, deadline, [this] { return inside_.empty(); });
}

std::size_t Lifecycle::inside() const {
  std::lock_guard lock(mutex_);
  return inside_.size();
}

}  // namespace kestrova::service
