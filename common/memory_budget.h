// Bytes that requests hold while they wait on their clients (a body that arrives slowly, a
// reply that is read slowly), counted against one limit shared by all connections. A slow or
// hostile client then costs what it actually holds, and past the limit new requests are
// refused, where a count of slots says nothing about bytes. Every member is safe from any
// thread: the count is one atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace kestrova {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // What one request holds of the budget; given back when the charge is destroyed. Move-only.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(MemoryBudget* budget) : budget_(budget) {}
    Charge(Charge&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Charge& operator=(Charge&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Charge() { release(); }

    // Adds `bytes` when the budget has room for them; false (and nothing added) otherwise.
    // A charge of no budget always has room.
    [[nodiscard]] bool grow(std::size_t bytes) {
      if (budget_ == nullptr) return true;
      if (!budget_->take(bytes)) return false;
      bytes_ += bytes;
      return true;
    }
    // Adds `bytes` whether or not there is room: for memory that is already held.
    void add(std::size_t bytes) {
      if (budget_ == nullptr) return;
      budget_->held_.fetch_add(bytes, std::memory_order_relaxed);
      bytes_ += bytes;
    }
    std::size_t bytes() const { return bytes_; }

    void release() {
      if (budget_ != nullptr && bytes_ > 0) {
        budget_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
      }
      bytes_ = 0;
    }

   private:
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  Charge charge() { return Charge(this); }

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // No room for anything more.
  bool exhausted() const { return held() >= limit_; }

 private:
  bool take(std::size_t bytes) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || now > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace kestrova
