// The rate limiter's record: for each client address text, its admission times, oldest first.
// Built to stay small when clients come and go by the hundred thousand:
//   - an open-addressing table of 24-byte slots plus one control byte per slot, no node per
//     client;
//   - the address kept as its 4 or 16 binary bytes when the text is that address's canonical
//     text (inet_ntop's form, so the text can be told back from the bytes and two texts never
//     share a key), as up to 16 bytes inline otherwise, on the heap up to kMaxKeyText bytes
//     (client_key.h), and beyond that as the 16-byte digest of the text, so that a client
//     choosing its own text (behind an appending proxy) cannot make one key cost more;
//   - one admission time held inline in the slot; a client with more gets a heap block.
// It sweeps itself as it grows: a pass over the slots drops the times at or before the cutoff
// and the clients left with none, and starts whenever the table has doubled since the last
// pass ended, or a window has passed since the last one began, once it holds kSweepFloor
// clients or more. Growing and shrinking move the entries to a new array, and the move drops
// expired clients as well. Passes and moves run in bounded steps, one step per findOrInsert,
// so no call does more than a few hundred slots of that work.
//
// Not thread-safe: the owner (RateLimiter) serialises every call under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace kestrova::speech {

class ClientTable {
  struct Slot {
    unsigned char key[16];
    std::uint64_t times;
  };

 public:
  using Tick = std::int64_t;  // a time point as ticks of the clock since its epoch

  // No client is ever given more than max_times times. An expired time is one at or before
  // the time of the call minus window.
  ClientTable(std::uint32_t max_times, Tick window);
  ~ClientTable();
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // One client's admission times; valid until the next call that changes the table.
  class Times {
   public:
    std::size_t size() const;
    // Drops the times at or before cutoff; the later ones stay, in order.
    void dropUpTo(Tick cutoff);
    // Appends t, which is no earlier than the last time; only while size() < max_times.
    void push(Tick t);

   private:
    friend class ClientTable;
    Times(std::uint64_t* word, std::uint32_t max_times) : word_(word), maxTimes_(max_times) {}
    std::uint64_t* word_;
    std::uint32_t maxTimes_;
  };

  // The times of the client with this address text; a new client with none when the address
  // is not on record. First runs the next step of a sweep or move in progress, or begins one
  // when one is due.
  Times findOrInsert(std::string_view address, Tick now);
  // The number of times on record for the address, without any upkeep.
  std::size_t timesOf(std::string_view address) const;

  // Begins a pass over every client now (the limiter's hourly sweep). Its first step runs in
  // the next findOrInsert; a move in progress already is one.
  void beginSweep(Tick now);

  std::size_t size() const { return main_.size + draining_.size; }
  bool sweeping() const { return sweeping_ || draining_.capacity != 0; }

  // The arrays of a finished move, for the owner to free once its lock is released: giving
  // tens of megabytes back to the system takes milliseconds.
  struct Retired {
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<std::uint8_t[]> control;
  };
  Retired takeRetired() { return std::move(retired_); }

  // Clients on record from which a growing table sweeps itself.
  static constexpr std::size_t kSweepFloor = 1024;
  // Slots of sweep or move work done per findOrInsert.
  static constexpr std::size_t kStepSlots = 512;

 private:
  struct Key;
  struct Array {
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<std::uint8_t[]> control;  // what each slot holds: see client_table.cpp
    std::size_t capacity = 0;                 // a power of two, or 0 before the first client
    std::size_t size = 0;
  };

  Key keyOf(std::string_view address) const;
  std::uint64_t hashOf(std::uint8_t control, const Slot& slot) const;
  std::uint64_t hashOf(std::uint8_t control, std::string_view data) const;
  bool matches(const Array& array, std::size_t index, const Key& key) const;
  std::size_t lookup(const Array& array, const Key& key) const;
  std::size_t place(Array& array, std::uint64_t hash);
  void eraseAt(std::size_t index);
  void release(std::uint8_t control, Slot& slot);

  static Array newArray(std::size_t capacity);
  void transfer(Array& from, Array& to, std::size_t begin, std::size_t end, Tick cutoff);

  void upkeep(Tick now);
  void sweepStep(Tick now, Tick cutoff);
  void moveStep(Tick now, Tick cutoff, std::size_t budget);
  void beginMove(std::size_t capacity, Tick now);
  void passEnded(Tick now);
  void makeRoom(Tick now);

  const std::uint32_t maxTimes_;
  const Tick window_;
  std::uint64_t seed_[4];
  Array main_;      // every new client goes here
  Array draining_;  // the previous array while its clients move to main_
  Retired retired_;
  bool sweeping_ = false;
  std::size_t cursor_ = 0;  // next slot of the pass (in main_) or of the move (in draining_)
  std::size_t sizeAfterPass_ = 0;
  Tick passBegan_ = 0;
};

}  // namespace kestrova::speech
