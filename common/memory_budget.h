// Bytes that requests hold while they wait on their clients (a body that arrives slowly, a
// reply that is read slowly), counted against one limit shared by all connections. A slow or
// hostile client then costs what it actually holds, and past the limit new requests are
// refused, where a count of slots says nothing about bytes.
//
// A budget may also give each client (an address, or a key's digest) a share of the limit:
// what one client's requests hold together never passes the share, so one client that does
// not read cannot take the whole budget from the others. A charge of no client counts against
// the limit alone.
//
// Every member of the budget is safe from any thread: the total is one atomic, the shares a
// small map under a mutex that holds an entry only while its client holds bytes. A Charge has
// one owner at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestrova {

class MemoryBudget {
 public:
  // `shareLimit` 0: no shares.
  explicit MemoryBudget(std::size_t limit, std::size_t shareLimit = 0)
      : limit_(limit), share_limit_(shareLimit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // What one request holds of the budget; given back when the charge is destroyed. Move-only.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(MemoryBudget* budget, std::string client = {})
        : budget_(budget), client_(std::move(client)) {}
    Charge(Charge&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          client_(std::move(other.client_)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    Charge& operator=(Charge&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        client_ = std::move(other.client_);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Charge() { release(); }

    // Adds `bytes` when the budget, and the client's share, have room for them; false (and
    // nothing added) otherwise. A charge of no budget always has room.
    [[nodiscard]] bool grow(std::size_t bytes) {
      if (budget_ == nullptr || bytes == 0) return true;
      if (!budget_->take(client_, bytes)) return false;
      bytes_ += bytes;
      return true;
    }
    // Adds `bytes` whether or not there is room: for memory that is already held.
    void add(std::size_t bytes) {
      if (budget_ == nullptr || bytes == 0) return;
      budget_->force(client_, bytes);
      bytes_ += bytes;
    }
    // Gives back `bytes` of what the charge holds (all of it, when it holds less).
    void shrink(std::size_t bytes) {
      if (budget_ == nullptr) return;
      bytes = std::min(bytes, bytes_);
      if (bytes == 0) return;
      budget_->give(client_, bytes);
      bytes_ -= bytes;
    }
    std::size_t bytes() const { return bytes_; }

    void release() { shrink(bytes_); }

   private:
    MemoryBudget* budget_ = nullptr;
    std::string client_;
    std::size_t bytes_ = 0;
  };

  // A charge counted in `client`'s share (none when empty, or when the budget has no shares).
  Charge charge(std::string client = {}) {
    if (share_limit_ == 0) client.clear();
    return Charge(this, std::move(client));
  }

  std::size_t limit() const { return limit_; }
  std::size_t shareLimit() const { return share_limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // No room for anything more.
  bool exhausted() const { return held() >= limit_; }
  // Less than `least` bytes of room left in all.
  bool full(std::size_t least) const {
    const std::size_t now = held();
    return now >= limit_ || limit_ - now < least;
  }
  // What `client`'s charges hold together.
  std::size_t heldBy(const std::string& client) const {
    std::lock_guard lock(mutex_);
    const auto it = shares_.find(client);
    return it == shares_.end() ? 0 : it->second;
  }
  // Less than `least` bytes left in `client`'s share: its requests already hold about all
  // they may. Never, without shares.
  bool shareFull(const std::string& client, std::size_t least) const {
    if (share_limit_ == 0 || client.empty()) return false;
    const std::size_t held = heldBy(client);
    return held >= share_limit_ || share_limit_ - held < least;
  }

 private:
  bool takeTotal(std::size_t bytes) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || now > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  bool take(const std::string& client, std::size_t bytes) {
    if (client.empty()) return takeTotal(bytes);
    std::lock_guard lock(mutex_);
    std::size_t& share = shares_[client];
    if (bytes > share_limit_ || share > share_limit_ - bytes || !takeTotal(bytes)) {
      if (share == 0) shares_.erase(client);
      return false;
    }
    share += bytes;
    return true;
  }
  void force(const std::string& client, std::size_t bytes) {
    held_.fetch_add(bytes, std::memory_order_relaxed);
    if (client.empty()) return;
    std::lock_guard lock(mutex_);
    shares_[client] += bytes;
  }
  void give(const std::string& client, std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (client.empty()) return;
    std::lock_guard lock(mutex_);
    const auto it = shares_.find(client);
    if (it == shares_.end()) return;
    it->second -= std::min(bytes, it->second);
    if (it->second == 0) shares_.erase(it);
  }

  const std::size_t limit_;
  const std::size_t share_limit_;
  std::atomic<std::size_t> held_{0};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> shares_;  // only clients that hold bytes
};

}  // namespace kestrova
