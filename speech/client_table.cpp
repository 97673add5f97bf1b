// The client table: slot layout, address keys, the times of one client, lookup and insertion
// with linear probing, and the sweep and move steps.
#include "speech/client_table.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "speech/client_key.h"

namespace kestrova::speech {

// A slot's control byte says what the slot holds.
namespace {
constexpr std::uint8_t kEmpty = 0;
constexpr std::uint8_t kMoved = 1;      // only in an array being drained: probe past it
constexpr std::uint8_t kV4 = 2;         // key: the 4 address bytes
constexpr std::uint8_t kV6 = 3;         // key: the 16 address bytes
constexpr std::uint8_t kLongText = 4;   // key: a heap copy of the text, as pointer and size
constexpr std::uint8_t kDigest = 5;     // key: the 16-byte digest of a text over kMaxKeyText
constexpr std::uint8_t kShortText = 8;  // + length 0..16; key: the text itself
constexpr std::size_t kInlineText = 16;
constexpr std::size_t kMaxAddressText = 45;  // the longest IPv6 text, with an IPv4 tail

constexpr std::size_t kMinCapacity = 16;

// The smallest array in which `entries` clients fill at most load_num / load_den of the slots.
std::size_t capacityFor(std::size_t entries, std::size_t load_num, std::size_t load_den) {
  std::size_t capacity = kMinCapacity;
  while (entries * load_den > capacity * load_num) capacity *= 2;
  return capacity;
}

std::size_t inlineLength(std::uint8_t control) {
  if (control == kV4) return 4;
  if (control == kV6 || control == kDigest) return 16;
  return control - kShortText;
}
}  // namespace

struct ClientTable::Key {
  std::uint8_t control = kEmpty;
  unsigned char bytes[16] = {};  // the key of a binary or short text address
  std::string_view longText;
  std::uint64_t hash = 0;
};

namespace {

using Tick = ClientTable::Tick;

// A slot's times word: 0 for none; odd for one time t held inline as (t << 1) | 1; otherwise a
// pointer to a heap block of Ticks whose first element packs the count (low 32 bits) and the
// capacity (high 32 bits) and whose next `capacity` elements hold the times.
constexpr Tick kInlineLimit = Tick{1} << 62;
bool fitsInline(Tick t) {
  return t >= -kInlineLimit && t < kInlineLimit;
}
std::uint64_t inlineWord(Tick t) {
  return (static_cast<std::uint64_t>(t) << 1) | 1;
}
Tick inlineTime(std::uint64_t word) {
  return static_cast<Tick>(word) >> 1;
}

Tick* blockOf(std::uint64_t word) {
  return reinterpret_cast<Tick*>(static_cast<std::uintptr_t>(word));
}
std::uint64_t blockWord(Tick* block) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block));
}
std::uint32_t blockCount(const Tick* block) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(block[0]));
}
std::uint32_t blockCapacity(const Tick* block) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(block[0]) >> 32);
}
void setBlockHeader(Tick* block, std::uint32_t count, std::uint32_t capacity) {
  block[0] = static_cast<Tick>((std::uint64_t{capacity} << 32) | count);
}
Tick* newBlock(std::uint32_t capacity) {
  Tick* block = new Tick[capacity + 1];
  setBlockHeader(block, 0, capacity);
  return block;
}

std::size_t timesCount(std::uint64_t word) {
  if (word == 0) return 0;
  if (word & 1) return 1;
  return blockCount(blockOf(word));
}

void dropTimes(std::uint64_t& word, Tick cutoff) {
  if (word == 0) return;
  if (word & 1) {
    if (inlineTime(word) <= cutoff) word = 0;
    return;
  }
  Tick* block = blockOf(word);
  Tick* first = block + 1;
  Tick* last = first + blockCount(block);
  Tick* kept = std::upper_bound(first, last, cutoff);
  if (kept == first) return;
  std::copy(kept, last, first);
  setBlockHeader(block, static_cast<std::uint32_t>(last - kept), blockCapacity(block));
}

void pushTime(std::uint64_t& word, Tick t, std::uint32_t max_times) {
  // Blocks grow by doubling from four up to max_times; never below what is needed.
  const auto grown = [max_times](std::uint32_t count, std::uint32_t capacity) {
    return std::max(count + 1, std::min(std::max(capacity * 2, 4u), max_times));
  };
  if (word == 0 && fitsInline(t)) {
    word = inlineWord(t);
    return;
  }
  if (word == 0 || (word & 1)) {
    const bool hadOne = word != 0;
    Tick* block = newBlock(grown(hadOne ? 1 : 0, 1));
    if (hadOne) block[1] = inlineTime(word);
    block[hadOne ? 2 : 1] = t;
    setBlockHeader(block, hadOne ? 2 : 1, blockCapacity(block));
    word = blockWord(block);
    return;
  }
  Tick* block = blockOf(word);
  const std::uint32_t count = blockCount(block);
  if (count == blockCapacity(block)) {
    Tick* bigger = newBlock(grown(count, count));
    std::copy(block + 1, block + 1 + count, bigger + 1);
    delete[] block;
    block = bigger;
    word = blockWord(block);
  }
  block[1 + count] = t;
  setBlockHeader(block, count + 1, blockCapacity(block));
}

// After a sweep's trim: a client left with one time goes back inline, an empty block goes.
void settleTimes(std::uint64_t& word) {
  if (word == 0 || (word & 1)) return;
  Tick* block = blockOf(word);
  const std::uint32_t count = blockCount(block);
  if (count == 0) {
    delete[] block;
    word = 0;
  } else if (count == 1 && fitsInline(block[1])) {
    word = inlineWord(block[1]);
    delete[] block;
  }
}

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  __extension__ typedef unsigned __int128 Wide;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The slots' positions are secret per process, so addresses cannot be chosen to pile up in
// one run of the table. Should the kernel's pool not be ready (early boot), the clock and the
// process's address layout stand in rather than waiting.
void randomSeed(std::uint64_t (&seed)[4]) {
  if (getrandom(seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return;
  const auto clock =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto place = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&seed));
  for (std::uint64_t i = 0; i < 4; ++i) {
    seed[i] = mix(clock ^ (0x9E3779B97F4A7C15ull * (i + 1)), place ^ 0xD6E8FEB86659FD93ull);
  }
}

std::string_view longTextOf(const unsigned char (&key)[16]) {
  const char* data;
  std::size_t size;
  std::memcpy(&data, key, sizeof data);
  std::memcpy(&size, key + sizeof data, sizeof size);
  return {data, size};
}

}  // namespace

std::size_t ClientTable::Times::size() const {
  return timesCount(*word_);
}
void ClientTable::Times::dropUpTo(Tick cutoff) {
  dropTimes(*word_, cutoff);
}
void ClientTable::Times::push(Tick t) {
  pushTime(*word_, t, maxTimes_);
}

ClientTable::ClientTable(std::uint32_t max_times, Tick window)
    : maxTimes_(max_times), window_(window) {
  static_assert(sizeof(Slot) == 24);
  randomSeed(seed_);
}

ClientTable::~ClientTable() {
  for (Array* array : {&main_, &draining_}) {
    for (std::size_t i = 0; i < array->capacity; ++i) {
      const std::uint8_t control = array->control[i];
      if (control != kEmpty && control != kMoved) release(control, array->slots[i]);
    }
  }
}

ClientTable::Key ClientTable::keyOf(std::string_view address) const {
  Key key;
  if (address.size() <= kMaxAddressText && address.find('\0') == std::string_view::npos) {
    char text[kMaxAddressText + 1];
    std::memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    char back[INET6_ADDRSTRLEN];
    const bool six = address.find(':') != std::string_view::npos;
    unsigned char binary[16];
    // Only the canonical text of an address becomes its bytes: any other spelling of it is
    // another client, so it stays text.
    if (inet_pton(six ? AF_INET6 : AF_INET, text, binary) == 1 &&
        inet_ntop(six ? AF_INET6 : AF_INET, binary, back, sizeof back) != nullptr &&
        address == back) {
      key.control = six ? kV6 : kV4;
      std::memcpy(key.bytes, binary, six ? 16 : 4);
    }
  }
  if (key.control == kEmpty) {
    if (address.size() > kMaxKeyText) {
      // Longer than any address: kept at 16 bytes whatever it costs the client to send.
      key.control = kDigest;
      const KeyDigest digest = keyDigest(address);
      std::memcpy(key.bytes, digest.data(), digest.size());
    } else if (address.size() <= kInlineText) {
      key.control = static_cast<std::uint8_t>(kShortText + address.size());
      std::memcpy(key.bytes, address.data(), address.size());
    } else {
      key.control = kLongText;
      key.longText = address;
    }
  }
  key.hash = hashOf(key.control, key.control == kLongText
                                     ? key.longText
                                     : std::string_view(reinterpret_cast<const char*>(key.bytes),
                                                        inlineLength(key.control)));
  return key;
}

std::uint64_t ClientTable::hashOf(std::uint8_t control, std::string_view data) const {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::uint64_t h = seed_[0] ^ (n * 0x9E3779B97F4A7C15ull) ^ control;
  for (; n >= 16; p += 16, n -= 16) h = mix(load64(p) ^ seed_[1], load64(p + 8) ^ h);
  if (n > 0) {
    unsigned char tail[16] = {};
    std::memcpy(tail, p, n);
    h = mix(load64(tail) ^ seed_[1], load64(tail + 8) ^ h);
  }
  return mix(h ^ seed_[2], seed_[3]);
}

std::uint64_t ClientTable::hashOf(std::uint8_t control, const Slot& slot) const {
  if (control == kLongText) return hashOf(control, longTextOf(slot.key));
  return hashOf(control,
                std::string_view(reinterpret_cast<const char*>(slot.key), inlineLength(control)));
}

bool ClientTable::matches(const Array& array, std::size_t index, const Key& key) const {
  if (array.control[index] != key.control) return false;
  const Slot& slot = array.slots[index];
  if (key.control == kLongText) return longTextOf(slot.key) == key.longText;
  return std::memcmp(slot.key, key.bytes, inlineLength(key.control)) == 0;
}

std::size_t ClientTable::lookup(const Array& array, const Key& key) const {
  if (array.capacity == 0) return array.capacity;
  const std::size_t mask = array.capacity - 1;
  for (std::size_t i = key.hash & mask;; i = (i + 1) & mask) {
    const std::uint8_t control = array.control[i];
    if (control == kEmpty) return array.capacity;
    if (control != kMoved && matches(array, i, key)) return i;
  }
}

// An array is never full (at most three quarters of its slots are taken), so the probe ends.
std::size_t ClientTable::place(Array& array, std::uint64_t hash) {
  const std::size_t mask = array.capacity - 1;
  std::size_t i = hash & mask;
  while (array.control[i] != kEmpty) i = (i + 1) & mask;
  ++array.size;
  return i;
}

void ClientTable::release(std::uint8_t control, Slot& slot) {
  if (control == kLongText) delete[] longTextOf(slot.key).data();
  if (slot.times != 0 && !(slot.times & 1)) delete[] blockOf(slot.times);
  slot.times = 0;
}

// Removes a client of main_ and closes the gap by moving later clients of its run back, so
// lookups need no markers. Clients only ever move towards the front of the run.
void ClientTable::eraseAt(std::size_t index) {
  Array& array = main_;
  release(array.control[index], array.slots[index]);
  const std::size_t mask = array.capacity - 1;
  std::size_t hole = index;
  for (std::size_t j = (index + 1) & mask; array.control[j] != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = hashOf(array.control[j], array.slots[j]) & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      array.control[hole] = array.control[j];
      array.slots[hole] = array.slots[j];
      hole = j;
    }
  }
  array.control[hole] = kEmpty;
  --array.size;
}

ClientTable::Times ClientTable::findOrInsert(std::string_view address, Tick now) {
  upkeep(now);
  const Key key = keyOf(address);
  if (const std::size_t i = lookup(main_, key); i != main_.capacity) {
    return Times(&main_.slots[i].times, maxTimes_);
  }
  if (const std::size_t i = lookup(draining_, key); i != draining_.capacity) {
    return Times(&draining_.slots[i].times, maxTimes_);
  }
  makeRoom(now);
  const std::size_t i = place(main_, key.hash);
  main_.control[i] = key.control;
  Slot& slot = main_.slots[i];
  slot.times = 0;
  if (key.control == kLongText) {
    char* copy = new char[key.longText.size()];
    std::memcpy(copy, key.longText.data(), key.longText.size());
    const std::size_t size = key.longText.size();
    std::memcpy(slot.key, &copy, sizeof copy);
    std::memcpy(slot.key + sizeof copy, &size, sizeof size);
  } else {
    std::memcpy(slot.key, key.bytes, sizeof slot.key);
  }
  return Times(&slot.times, maxTimes_);
}

std::size_t ClientTable::timesOf(std::string_view address) const {
  const Key key = keyOf(address);
  for (const Array* array : {&main_, &draining_}) {
    if (const std::size_t i = lookup(*array, key); i != array->capacity) {
      return timesCount(array->slots[i].times);
    }
  }
  return 0;
}

void ClientTable::beginSweep(Tick now) {
  if (draining_.capacity != 0) return;
  sweeping_ = true;
  cursor_ = 0;
  passBegan_ = now;
}

void ClientTable::upkeep(Tick now) {
  const Tick cutoff = now - window_;
  if (draining_.capacity != 0) {
    moveStep(now, cutoff, kStepSlots);
    return;
  }
  if (!sweeping_ && main_.size >= kSweepFloor &&
      (main_.size >= 2 * sizeAfterPass_ || now - passBegan_ >= window_)) {
    beginSweep(now);
  }
  if (sweeping_) sweepStep(now, cutoff);
}

void ClientTable::sweepStep(Tick now, Tick cutoff) {
  for (std::size_t examined = 0; cursor_ < main_.capacity && examined < kStepSlots; ++examined) {
    if (main_.control[cursor_] != kEmpty) {
      std::uint64_t& times = main_.slots[cursor_].times;
      dropTimes(times, cutoff);
      settleTimes(times);
      if (times == 0) {
        eraseAt(cursor_);
        continue;  // a later client of the run may have moved into this slot
      }
    }
    ++cursor_;
  }
  if (cursor_ >= main_.capacity) {
    sweeping_ = false;
    passEnded(now);
  }
}

void ClientTable::transfer(Array& from, Array& to, std::size_t begin, std::size_t end,
                           Tick cutoff) {
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t control = from.control[i];
    if (control == kEmpty || control == kMoved) continue;
    Slot& slot = from.slots[i];
    dropTimes(slot.times, cutoff);
    settleTimes(slot.times);
    if (slot.times == 0) {
      release(control, slot);
    } else {
      const std::size_t j = place(to, hashOf(control, slot));
      to.control[j] = control;
      to.slots[j] = slot;
    }
    from.control[i] = kMoved;
    --from.size;
  }
}

void ClientTable::moveStep(Tick now, Tick cutoff, std::size_t budget) {
  const std::size_t end = std::min(draining_.capacity, cursor_ + budget);
  transfer(draining_, main_, cursor_, end, cutoff);
  cursor_ = end;
  if (cursor_ == draining_.capacity) {
    retired_.slots = std::move(draining_.slots);
    retired_.control = std::move(draining_.control);
    draining_ = Array{};
    passEnded(now);
  }
}

ClientTable::Array ClientTable::newArray(std::size_t capacity) {
  Array array;
  array.slots = std::make_unique_for_overwrite<Slot[]>(capacity);
  array.control = std::make_unique<std::uint8_t[]>(capacity);
  array.capacity = capacity;
  return array;
}

// Clients move in steps of kStepSlots, each before at most one new client arrives, so the new
// array must hold what is on record now plus one client per step of the move.
void ClientTable::beginMove(std::size_t capacity, Tick now) {
  draining_ = std::exchange(main_, newArray(capacity));
  sweeping_ = false;
  cursor_ = 0;
  passBegan_ = now;
}

void ClientTable::passEnded(Tick now) {
  sizeAfterPass_ = main_.size;
  if (main_.capacity > kMinCapacity && main_.size * 8 < main_.capacity) {
    const std::size_t target = capacityFor(main_.size + main_.capacity / kStepSlots + 1, 3, 8);
    if (target * 4 <= main_.capacity) beginMove(target, now);
  }
}

void ClientTable::makeRoom(Tick now) {
  if (main_.capacity == 0) {
    main_ = newArray(kMinCapacity);
    return;
  }
  if ((main_.size + 1) * 4 <= main_.capacity * 3) return;
  if (draining_.capacity != 0) {
    // The sizing of beginMove keeps this from happening; should it all the same, everything
    // moves at once into an array of twice the room, rather than overfilling main_.
    Array fresh = newArray(capacityFor(2 * size() + 1, 3, 8));
    const Tick cutoff = now - window_;
    transfer(draining_, fresh, cursor_, draining_.capacity, cutoff);
    transfer(main_, fresh, 0, main_.capacity, cutoff);
    main_ = std::move(fresh);
    draining_ = Array{};
    passEnded(now);
    return;
  }
  beginMove(main_.capacity * 2, now);
}

}  // namespace kestrova::speech
