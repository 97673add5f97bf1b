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
// small map under a mutex that holds an entry only while its client holds bytes or waits for
// room. A Charge has one owner at a time.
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
  // What a charge that could not grow had no room in.
  enum class Shortage { none, total, share };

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
    [[nodiscard]] bool grow(std::size_t bytes) { return try_grow(bytes) == Shortage::none; }
    // The same, saying what had no room.
    [[nodiscard]] Shortage try_grow(std::size_t bytes) {
      if (budget_ == nullptr || bytes == 0) return Shortage::none;
      const Shortage shortage = budget_->take(client_, bytes);
      if (shortage == Shortage::none) bytes_ += bytes;
      return shortage;
    }
    // Counts this charge among its client's charges that wait for room in the client's
    // share, unless `most` already do; false then. Each true is matched by stop_waiting().
    [[nodiscard]] bool start_waiting(std::size_t most) {
      return budget_ == nullptr || client_.empty() || budget_->beginWait(client_, most);
    }
    void stop_waiting() {
      if (budget_ != nullptr && !client_.empty()) budget_->endWait(client_);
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
    return it == shares_.end() ? 0 : it->second.held;
  }
  // Less than `least` bytes left in `client`'s share: its requests already hold about all
  // they may. Never, without shares.
  bool shareFull(const std::string& client, std::size_t least) const {
    if (share_limit_ == 0 || client.empty()) return false;
    const std::size_t held = heldBy(client);
    return held >= share_limit_ || share_limit_ - held < least;
  }

 private:
  struct Share {
    std::size_t held = 0;
    std::size_t waiting = 0;  // charges waiting for room in it
  };

  bool takeTotal(std::size_t bytes) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || now > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  // An entry lives while its client holds bytes or waits.
  void eraseIfIdle(std::unordered_map<std::string, Share>::iterator it) {
    if (it->second.held == 0 && it->second.waiting == 0) shares_.erase(it);
  }
  Shortage take(const std::string& client, std::size_t bytes) {
    if (client.empty()) return takeTotal(bytes) ? Shortage::none : Shortage::total;
    std::lock_guard lock(mutex_);
    const auto it = shares_.try_emplace(client).first;
    Share& share = it->second;
    if (bytes > share_limit_ || share.held > share_limit_ - bytes) {
      eraseIfIdle(it);
      return Shortage::share;
    }
    if (!takeTotal(bytes)) {
      eraseIfIdle(it);
      return Shortage::total;
    }
    share.held += bytes;
    return Shortage::none;
  }
  void force(const std::string& client, std::size_t bytes) {
    held_.fetch_add(bytes, std::memory_order_relaxed);
    if (client.empty()) return;
    std::lock_guard lock(mutex_);
    shares_[client].held += bytes;
  }
  void give(const std::string& client, std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (client.empty()) return;
    std::lock_guard lock(mutex_);
    const auto it = shares_.find(client);
    if (it == shares_.end()) return;
    it->second.held -= std::min(bytes, it->second.held);
    eraseIfIdle(it);
  }
  bool beginWait(const std::string& client, std::size_t most) {
    std::lock_guard lock(mutex_);
    const auto it = shares_.try_emplace(client).first;
    if (it->second.waiting >= most) {
      eraseIfIdle(it);
      return false;
    }
    ++it->second.waiting;
    return true;
  }
  void endWait(const std::string& client) {
    std::lock_guard lock(mutex_);
    const auto it = shares_.find(client);
    if (it == shares_.end()) return;
    if (it->second.waiting > 0) --it->second.waiting;
    eraseIfIdle(it);
  }

  const std::size_t limit_;
  const std::size_t share_limit_;
  std::atomic<std::size_t> held_{0};
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Share> shares_;  // only clients that hold bytes or wait
};

}  // namespace kestrova
