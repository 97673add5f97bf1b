// The rate limiter's record on its own, on ticks the test sets: which address texts are one
// client, the times each client holds, the passes and moves that drop expired clients in
// bounded steps, how small the record stays as clients come and go, and what a client costs
// on the heap.
#include "speech/client_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "observability/memory_counters.h"
#include "speech/client_key.h"

namespace kestrova::speech {
namespace {

using Tick = ClientTable::Tick;

constexpr Tick kTableWindow = 1000;
constexpr Tick kTickMin = std::numeric_limits<Tick>::min();
constexpr Tick kTickMax = std::numeric_limits<Tick>::max();
// Ticks from 2^62 on no longer fit in a 64-bit word beside a tag bit.
constexpr Tick kTickEdge = Tick{1} << 62;

// A distinct address text for each serial, of each kind the table keys differently: canonical
// IPv4 and IPv6 texts, a short text, a text kept whole on the heap, and one kept as a digest.
std::string tableAddress(std::uint64_t serial) {
  char text[160];
  const auto n = static_cast<unsigned long long>(serial);
  switch (serial % 5) {
    case 0:
      std::snprintf(text, sizeof text, "10.%u.%u.%u", unsigned((serial >> 16) & 255),
                    unsigned((serial >> 8) & 255), unsigned(serial & 255));
      break;
    case 1:
      std::snprintf(text, sizeof text, "2001:db8::%x:%x", unsigned(serial >> 15) + 1,
                    unsigned(serial & 0x7fff) + 1);
      break;
    case 2:
      std::snprintf(text, sizeof text, "c%llx", n);
      break;
    case 3:
      std::snprintf(text, sizeof text, "forwarded-client-with-a-long-name-%llx", n);
      break;
    default:
      std::snprintf(text, sizeof text,
                    "forwarded-for-a-client-behind-a-proxy-that-appends-to-the-header-%llx-%s", n,
                    "padding-past-the-longest-text-kept-whole");
  }
  return text;
}

class ClientTableTest : public ::testing::Test {
 protected:
  // One admission of the client at `now`, as the limiter records it; its count of times.
  static std::size_t admit(ClientTable& table, std::string_view address, Tick now) {
    ClientTable::Times times = table.findOrInsert(address, now);
    times.push(now);
    return times.size();
  }

  // Checks that the client holds exactly `expected` (ascending) by dropping the times value
  // by value: a time kept as any other value shows as a wrong count at one of the cutoffs.
  // Leaves the client with none.
  static void expectHoldsExactly(ClientTable::Times times, const std::vector<Tick>& expected) {
    ASSERT_EQ(times.size(), expected.size());
    for (std::size_t i = 0; i < expected.size();) {
      const Tick value = expected[i];
      std::size_t after = i;
      while (after < expected.size() && expected[after] == value) ++after;
      if (value != kTickMin) {
        times.dropUpTo(value - 1);
        EXPECT_EQ(times.size(), expected.size() - i) << "a drop up to just before " << value;
      }
      times.dropUpTo(value);
      EXPECT_EQ(times.size(), expected.size() - after) << "a drop up to " << value;
      i = after;
    }
  }

  // Calls findOrInsert for `driver` until no pass or move is in progress, at most `most`
  // calls, running `between` after each; the number of calls made.
  template <class Between>
  static std::size_t driveToEnd(ClientTable& table, std::string_view driver, Tick now,
                                std::size_t most, Between between) {
    std::size_t calls = 0;
    while (table.sweeping() && calls < most) {
      (void)table.findOrInsert(driver, now);
      (void)table.takeRetired();
      ++calls;
      between();
    }
    return calls;
  }

  static std::int64_t heapBytes() { return observability::readHeapFigures().heapAlloc; }
};

using ClientTableKeys = ClientTableTest;
using ClientTableTimes = ClientTableTest;
using ClientTableSweep = ClientTableTest;
using ClientTableMoves = ClientTableTest;
using ClientTableSelfSweep = ClientTableTest;
using ClientTableMemory = ClientTableTest;

TEST_F(ClientTableKeys, EachTextIsOneClientAndEqualTextsMeet) {
  // Texts that must all be clients of their own, among them the raw bytes a canonical address
  // or a long text is kept as, and the lengths where a text's keeping changes. The i-th text
  // is given i + 1 times, so two that met would show as one count the sum of both.
  const std::string longText(7000, 'x');
  const KeyDigest digest = keyDigest(longText);
  std::string changedLast = longText;
  changedLast.back() = 'y';
  const std::vector<std::string> texts = {
      "192.0.2.1",
      std::string("\xc0\x00\x02\x01", 4),  // its four bytes
      "192.0.2.01",
      std::string("192.0.2.1\0", 10),
      "2001:db8::1",
      std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16),  // its sixteen bytes
      "2001:DB8::1",
      "::ffff:192.0.2.1",
      std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xc0\x00\x02\x01", 16),
      "0000:0000:0000:0000:0000:ffff:255.255.255.255",  // the longest address text, not canonical
      "::ffff:255.255.255.255",
      "::",
      "0.0.0.0",
      "",
      std::string(4, '\0'),
      std::string(16, '\0'),
      std::string(16, 'a'),
      std::string(17, 'a'),
      std::string(45, 'a'),
      std::string(46, 'a'),
      std::string(kMaxKeyText, 'a'),
      std::string(kMaxKeyText + 1, 'a'),
      longText,
      changedLast,
      longText + "x",
      std::string(digest.begin(), digest.end()),  // the bytes the long text is kept as
      keyDigestHex(longText),
  };
  ClientTable table(static_cast<std::uint32_t>(texts.size()), kTableWindow);
  const Tick now = 5000;
  // Round by round, each text still short of its count gets one more, from a copy that is
  // then overwritten: the table must keep texts of its own, never the caller's storage.
  for (std::size_t round = 0; round < texts.size(); ++round) {
    for (std::size_t i = round; i < texts.size(); ++i) {
      std::string copy(texts[i].begin(), texts[i].end());
      ASSERT_EQ(admit(table, copy, now), round + 1) << "text #" << i;
      std::fill(copy.begin(), copy.end(), '#');
    }
  }
  EXPECT_EQ(table.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string copy(texts[i].begin(), texts[i].end());
    EXPECT_EQ(table.timesOf(copy), i + 1) << "text #" << i << " of " << texts[i].size() << " bytes";
    EXPECT_EQ(table.findOrInsert(copy, now).size(), i + 1) << "text #" << i;
  }
  EXPECT_EQ(table.size(), texts.size()) << "finding a client must not add one";
  EXPECT_EQ(table.timesOf("203.0.113.9"), 0u);
  EXPECT_EQ(table.size(), texts.size()) << "timesOf must not add a client";
}

TEST_F(ClientTableTimes, EachClientHoldsExactlyTheTimesPushedAndNotDropped) {
  // Steps on one client each: push a time, or drop the times at or before one. The clients of
  // one max_times share a table, their steps interleaved, so none may disturb another's.
  struct Step {
    bool push;
    Tick at;
  };
  struct Case {
    std::string name;
    std::uint32_t maxTimes;
    std::vector<Step> steps;
  };
  const auto P = [](Tick t) { return Step{true, t}; };
  const auto D = [](Tick t) { return Step{false, t}; };
  std::vector<Case> cases = {
      {"a second time beside the first, then trimmed", 5,
       {P(10), P(10), P(20), D(10), P(30), P(30), P(40), P(50), D(29)}},
      {"at most one time", 1, {P(7), D(6), D(7), P(8), D(100), P(200)}},
      {"equal times go together", 2, {P(1), P(1), D(0), D(1), P(2), P(3)}},
      {"emptied by its owner, then given new times", 4,
       {P(1), P(2), P(3), P(4), D(4), P(5), P(6), D(5)}},
      {"times on both sides of 2^62 and at both ends", 8,
       {P(kTickMin), P(-kTickEdge - 1), P(-kTickEdge), P(-1), P(0), P(kTickEdge - 1),
        P(kTickEdge), P(kTickMax), D(kTickMin), D(-kTickEdge - 1)}},
      {"down to one time past 2^62", 8, {P(kTickEdge - 1), P(kTickEdge), D(kTickEdge - 1)}},
  };
  for (const Tick alone : {kTickMin, -kTickEdge - 1, -kTickEdge, Tick{-1}, Tick{0},
                           kTickEdge - 1, kTickEdge, kTickMax}) {
    cases.push_back({"one time alone at " + std::to_string(alone), 8, {P(alone)}});
  }
  {
    // Up to the limit of a hundred, trimmed now and then, and filled to the limit again.
    Case filled{"a hundred, trimmed as they come", 100, {}};
    std::vector<Tick> model;
    for (Tick t = 0; model.size() < 100; t += 3) {
      filled.steps.push_back(P(t));
      model.push_back(t);
      if (t % 30 == 0 && t < 300) {
        filled.steps.push_back(D(t - 20));
        std::erase_if(model, [&](Tick held) { return held <= t - 20; });
      }
    }
    cases.push_back(std::move(filled));
  }

  std::map<std::uint32_t, std::vector<std::size_t>> byMaxTimes;
  for (std::size_t i = 0; i < cases.size(); ++i) byMaxTimes[cases[i].maxTimes].push_back(i);
  for (const auto& [maxTimes, members] : byMaxTimes) {
    ClientTable table(maxTimes, kTableWindow);
    std::vector<std::vector<Tick>> held(cases.size());
    std::size_t longest = 0;
    for (const std::size_t i : members) longest = std::max(longest, cases[i].steps.size());
    for (std::size_t s = 0; s < longest; ++s) {
      for (const std::size_t i : members) {
        if (s >= cases[i].steps.size()) continue;
        SCOPED_TRACE(cases[i].name + ", step " + std::to_string(s));
        const std::string address = tableAddress(i);
        const Step& step = cases[i].steps[s];
        ClientTable::Times times = table.findOrInsert(address, 0);
        ASSERT_EQ(times.size(), held[i].size());
        if (step.push) {
          ASSERT_LT(times.size(), maxTimes) << "the case pushes past its max_times";
          times.push(step.at);
          held[i].push_back(step.at);
        } else {
          times.dropUpTo(step.at);
          std::erase_if(held[i], [&](Tick t) { return t <= step.at; });
        }
        EXPECT_EQ(times.size(), held[i].size());
        EXPECT_EQ(table.timesOf(address), held[i].size());
      }
    }
    EXPECT_EQ(table.size(), members.size());
    for (const std::size_t i : members) {
      SCOPED_TRACE(cases[i].name);
      expectHoldsExactly(table.findOrInsert(tableAddress(i), 0), held[i]);
    }
  }
}

TEST_F(ClientTableSweep, APassLeavesExactlyTheLiveTimesInBoundedSteps) {
  // Clients of eight kinds, by their times relative to the cutoff c = now - window of the
  // pass: what each is given, and what it must hold afterwards (none: it must be gone).
  struct Kind {
    std::vector<Tick> given;        // offsets from c
    std::vector<Tick> emptiedUpTo;  // its owner then drops up to c + this (at most one)
    std::vector<Tick> kept;
    std::size_t heldBefore() const {
      if (emptiedUpTo.empty()) return given.size();
      return static_cast<std::size_t>(
          std::count_if(given.begin(), given.end(), [&](Tick t) { return t > emptiedUpTo[0]; }));
    }
  };
  const Kind kinds[] = {
      {{0}, {}, {}},                    // exactly at the cutoff: expired
      {{-5, -1, 0}, {}, {}},            // several, all expired
      {{1}, {}, {1}},                   // one just inside the window
      {{-2, 0, 1, 2}, {}, {1, 2}},      // trimmed to the later two
      {{-1, 2}, {}, {2}},               // trimmed to one
      {{}, {}, {}},                     // on record with no time at all
      {{-3, -2}, {-2}, {}},             // emptied by its owner
      {{1, 1, 2}, {}, {1, 1, 2}},       // all live
  };
  struct Case {
    const char* name;
    std::size_t clients;
    std::vector<int> kinds;
    Tick now;  // of the pass
  };
  const Case cases[] = {
      {"half of twenty thousand expired", 20'000, {0, 1, 2, 3, 4, 5, 6, 7}, 1'000'000},
      {"none of twenty thousand expired", 20'000, {2, 7}, 1'000'000},
      {"all of twenty thousand expired", 20'000, {0, 1, 5, 6}, 1'000'000},
      {"half of a thousand expired", 1000, {0, 1, 2, 3, 4, 5, 6, 7}, 1'000'000},
      {"half of a hundred expired", 100, {0, 1, 2, 3, 4, 5, 6, 7}, 1'000'000},
      // What is kept sits on both sides of 2^62: c + 1 fits beside a tag bit, c + 2 does not.
      {"live times on both sides of 2^62", 5000, {0, 1, 2, 3, 4, 5, 6, 7},
       kTickEdge - 2 + kTableWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTable table(8, kTableWindow);
    const Tick cutoff = c.now - kTableWindow;
    // Filled at the latest of the times, when none of them has expired yet, so that only the
    // pass under test drops anything.
    const Tick fillNow = cutoff + 2;
    const std::string driver = "sweep-driver";
    admit(table, driver, fillNow);
    std::vector<std::string> addresses;
    std::vector<const Kind*> kindOf;
    for (std::size_t i = 0; i < c.clients; ++i) {
      const Kind& kind = kinds[c.kinds[i % c.kinds.size()]];
      addresses.push_back(tableAddress(i));
      kindOf.push_back(&kind);
      ClientTable::Times times = table.findOrInsert(addresses.back(), fillNow);
      for (const Tick offset : kind.given) times.push(cutoff + offset);
      for (const Tick offset : kind.emptiedUpTo) times.dropUpTo(cutoff + offset);
    }
    (void)driveToEnd(table, driver, fillNow, 1'000'000, [] {});
    ASSERT_FALSE(table.sweeping());
    const std::size_t before = table.size();

    table.beginSweep(c.now);
    EXPECT_TRUE(table.sweeping());
    std::mt19937_64 random(before);
    bool allSeen = true;
    // Clients looked at between steps: each must be on record throughout with no fewer
    // times than it keeps and no more than it was given.
    const auto sample = [&] {
      for (int k = 0; k < 256 && allSeen; ++k) {
        const std::size_t i = random() % addresses.size();
        const std::size_t times = table.timesOf(addresses[i]);
        if (times < kindOf[i]->kept.size() || times > kindOf[i]->heldBefore()) {
          ADD_FAILURE() << "'" << addresses[i] << "' holds " << times << " times mid-pass";
          allSeen = false;
        }
      }
    };
    const std::size_t most = 8 * (c.clients + 1) / ClientTable::kStepSlots + 4;
    const std::size_t calls = driveToEnd(table, driver, c.now, most + 1, sample);
    // Every slot is looked at, a slot holds one client, and a call does at most kStepSlots
    // slots of the work; the whole of it, a shrink included, is a few slots for each client
    // the table was given.
    EXPECT_GE(calls, before / ClientTable::kStepSlots);
    EXPECT_LE(calls, most);
    ASSERT_FALSE(table.sweeping());

    std::size_t live = 1;  // the driver
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::size_t kept = kindOf[i]->kept.size();
      live += kept > 0 ? 1 : 0;
      ASSERT_EQ(table.timesOf(addresses[i]), kept) << "'" << addresses[i] << "'";
    }
    EXPECT_EQ(table.size(), live);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (kindOf[i]->kept.empty()) continue;
      std::vector<Tick> kept;
      for (const Tick offset : kindOf[i]->kept) kept.push_back(cutoff + offset);
      SCOPED_TRACE(addresses[i]);
      expectHoldsExactly(table.findOrInsert(addresses[i], c.now), kept);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(ClientTableMoves, EveryClientKeepsItsTimesWhileTheTableGrows) {
  // Clients arrive, and earlier ones come back now and then, through every growth of the
  // table; each must hold its count of times call by call, every one of them between the steps
  // of a move (when some are in the old array, some in the new, and the lookup of one in the
  // old crosses slots already moved), and each growth must be spread over many calls.
  constexpr std::size_t kClients = 30'000;
  constexpr std::uint32_t kMaxTimes = 8;
  ClientTable table(kMaxTimes, kTickMax / 4);  // nothing expires
  std::mt19937_64 random(5);
  std::vector<std::string> addresses;
  std::vector<std::size_t> counts;
  Tick now = 1;
  std::size_t run = 0;
  std::size_t longestRun = 0;
  std::size_t handedOver = 0;
  while (addresses.size() < kClients) {
    std::size_t i;
    if (!addresses.empty() && random() % 4 == 0) {
      i = random() % addresses.size();
    } else {
      i = addresses.size();
      addresses.push_back(tableAddress(i));
      counts.push_back(0);
    }
    {
      ClientTable::Times times = table.findOrInsert(addresses[i], now);
      ASSERT_EQ(times.size(), counts[i]) << "'" << addresses[i] << "' at call " << now;
      if (counts[i] < kMaxTimes) {
        times.push(now);
        ++counts[i];
      }
    }
    ClientTable::Retired retired = table.takeRetired();
    if (retired.slots || retired.control) {
      EXPECT_TRUE(retired.slots && retired.control) << "both arrays of a move are handed over";
      ++handedOver;
      const ClientTable::Retired again = table.takeRetired();
      EXPECT_FALSE(again.slots || again.control) << "a move's arrays are handed over once";
    }
    ASSERT_EQ(table.size(), addresses.size());
    if (table.sweeping()) {
      longestRun = std::max(longestRun, ++run);
      for (std::size_t j = 0; j < addresses.size(); ++j) {
        ASSERT_EQ(table.timesOf(addresses[j]), counts[j]) << "'" << addresses[j] << "' mid-move";
      }
    } else {
      run = 0;
    }
    ++now;
  }
  EXPECT_EQ(table.size(), kClients);
  for (std::size_t i = 0; i < kClients; ++i) {
    ASSERT_EQ(table.timesOf(addresses[i]), counts[i]) << "'" << addresses[i] << "'";
  }
  // The last growth moved at least half of the clients, at most kStepSlots slots a call.
  EXPECT_GE(longestRun, kClients / 2 / ClientTable::kStepSlots);
  EXPECT_GE(handedOver, 1u) << "the arrays of finished moves go to the owner to free";
}

TEST_F(ClientTableSelfSweep, RecordStaysNearTheClientsOfTheLastTwoWindows) {
  // Flows of clients that each come once, with no sweep asked for: the table must drop the
  // expired ones itself. A pass begins no later than a window after the last one began,
  // and leaves only clients with a time in the window before it, so the record holds no more
  // than the clients of about the last two windows (a quarter window more for a pass under
  // way), or fewer than the floor from which the table sweeps itself; and never fewer than
  // the clients with a time in the last window.
  constexpr Tick kWindow = 30'000;
  struct Flow {
    const char* name;
    int windows;
    // The ticks (from the window's start) at which new clients come in window w.
    std::vector<Tick> (*arrivals)(int w);
  };
  const Flow flows[] = {
      {"steady, 3000 a window", 40,
       [](int) {
         std::vector<Tick> at;
         for (Tick t = 0; t < kWindow; t += 10) at.push_back(t);
         return at;
       }},
      {"5000 at once at the start of each window", 20,
       [](int) { return std::vector<Tick>(5000, 0); }},
      {"twice as many each window, from 500", 7,
       [](int w) {
         std::vector<Tick> at;
         const Tick n = Tick{500} << w;
         for (Tick k = 0; k < n; ++k) at.push_back(k * kWindow / n);
         return at;
       }},
  };
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    ClientTable table(100, kWindow);
    const Tick start = 1'000'000;
    std::vector<Tick> came;  // the arrival ticks, in order
    std::vector<std::string> addresses;
    std::uint64_t serial = 0;
    const auto since = [&](Tick from) {  // arrivals after `from`
      return static_cast<std::size_t>(came.end() -
                                      std::upper_bound(came.begin(), came.end(), from));
    };
    for (int w = 0; w < flow.windows; ++w) {
      for (const Tick offset : flow.arrivals(w)) {
        const Tick now = start + w * kWindow + offset;
        addresses.push_back(tableAddress(serial++));
        came.push_back(now);
        ASSERT_EQ(admit(table, addresses.back(), now), 1u);
        (void)table.takeRetired();
        const std::size_t onRecord = table.size();
        ASSERT_GE(onRecord, since(now - kWindow)) << "a live client was dropped";
        ASSERT_LE(onRecord, std::max<std::size_t>(ClientTable::kSweepFloor,
                                                  since(now - 2 * kWindow - kWindow / 4)))
            << "at window " << w;
      }
    }
    const Tick last = came.back();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (came[i] > last - kWindow) {
        ASSERT_EQ(table.timesOf(addresses[i]), 1u) << addresses[i];
      }
    }
  }
}

TEST_F(ClientTableSelfSweep, APassBeginsOnceTheTableHasDoubledSinceTheLastEnded) {
  // Less than a window after a pass, so that none is due by time, the clients it left have
  // expired, and a burst of twice their number comes at once: the table has doubled since that
  // pass, which must begin one that drops the expired clients, before any growth would.
  const std::size_t kept = 2 * ClientTable::kSweepFloor;
  const Tick start = 1'000'000;
  const Tick half = start + kTableWindow / 2;
  ClientTable table(100, kTableWindow);
  std::uint64_t serial = 0;
  for (std::size_t i = 0; i < 3 * ClientTable::kSweepFloor; ++i) {
    admit(table, tableAddress(serial++), start);
  }
  std::vector<std::string> outliving;  // the pass's survivors, by half a window
  for (std::size_t i = 0; i < kept; ++i) {
    outliving.push_back(tableAddress(serial++));
    admit(table, outliving.back(), half);
  }
  const Tick passAt = start + kTableWindow;
  table.beginSweep(passAt);
  (void)driveToEnd(table, outliving[0], passAt, 1'000'000, [] {});
  ASSERT_EQ(table.size(), kept);

  const Tick burstAt = half + kTableWindow;  // the survivors' times are now at the cutoff
  std::vector<std::string> burst;
  for (std::size_t i = 0; i < 2 * kept; ++i) {
    burst.push_back(tableAddress(serial++));
    ASSERT_EQ(admit(table, burst.back(), burstAt), 1u);
    (void)table.takeRetired();
  }
  (void)driveToEnd(table, burst[0], burstAt, 1'000'000, [] {});
  EXPECT_EQ(table.size(), burst.size());
  for (const std::string& address : burst) ASSERT_EQ(table.timesOf(address), 1u) << address;
}

TEST_F(ClientTableSelfSweep, ACrowdThatStopsComingIsGoneWithinAWindowAndItsRoomGivenBack) {
  // Five thousand clients come once; afterwards one regular client alone keeps calling. No
  // sweep is asked for: a window after the crowd expired, the table must hold the regular
  // alone, in a small fraction of the heap it took for the crowd.
  constexpr std::size_t kCrowd = 5000;
  const Tick start = 1'000'000;
  const std::int64_t heapBefore = heapBytes();
  std::int64_t peak = 0;
  ClientTable table(100, kTableWindow);
  for (std::size_t i = 0; i < kCrowd; ++i) {
    admit(table, tableAddress(i), start);
    (void)table.takeRetired();
  }
  peak = heapBytes() - heapBefore;
  ASSERT_EQ(table.size(), kCrowd);
  const std::string regular = "203.0.113.50";
  std::size_t regularTimes = 0;
  for (Tick now = start + 1; now <= start + 2 * kTableWindow; now += kTableWindow / 50) {
    ClientTable::Times times = table.findOrInsert(regular, now);
    times.dropUpTo(now - kTableWindow);
    times.push(now);
    regularTimes = times.size();
    (void)table.takeRetired();
  }
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.timesOf(regular), regularTimes);
  EXPECT_EQ(table.timesOf(tableAddress(0)), 0u);
  const std::int64_t after = heapBytes() - heapBefore;
  EXPECT_LT(after, peak / 64) << "the table kept " << after << " bytes of its peak " << peak;
}

TEST_F(ClientTableMemory, WhatAClientCostsOnTheHeap) {
  // A client's one time sits in its slot; its key costs nothing beyond the slot unless it is
  // a text kept whole, and a text longer than kMaxKeyText costs nothing however long; its
  // times never take room for more than max_times of them. Trimmed back to one time by a
  // pass, it costs what it did with one; gone, it costs nothing.
  constexpr std::uint32_t kMaxTimes = 100;
  struct Case {
    const char* name;
    std::string address;
    std::uint32_t times;
    bool textOnHeap;
  };
  const Case cases[] = {
      {"canonical IPv4", "192.0.2.7", 1, false},
      {"canonical IPv6", "2001:db8::7", 1, false},
      {"text of 16 bytes", std::string(16, 't'), 1, false},
      {"text of 17 bytes", std::string(17, 't'), 1, true},
      {"text of kMaxKeyText bytes", std::string(kMaxKeyText, 't'), 1, true},
      {"text of kMaxKeyText + 1 bytes", std::string(kMaxKeyText + 1, 't'), 1, false},
      {"text of 64 KiB", std::string(65536, 't'), 1, false},
      {"canonical IPv4 with max_times times", "192.0.2.8", kMaxTimes, false},
      {"non-canonical IPv6 with max_times times", "2001:0db8:0000:0000:0000:0000:0000:0008",
       kMaxTimes, true},
      {"long text with 37 times", std::string(9000, 'u'), 37, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientTable table(kMaxTimes, kTableWindow);
    const std::string neighbour = "198.51.100.1";  // allocates the table's array
    const Tick late = 1'000'000;
    admit(table, neighbour, late);
    const std::int64_t base = heapBytes();
    std::int64_t withOne = 0;
    for (std::uint32_t t = 1; t <= c.times; ++t) {
      admit(table, c.address, t);
      if (t == 1) withOne = heapBytes() - base;
    }
    const std::int64_t withAll = heapBytes() - base;
    if (c.textOnHeap) {
      EXPECT_GT(withOne, 0);
      EXPECT_LE(withOne, static_cast<std::int64_t>(c.address.size()));
    } else {
      EXPECT_EQ(withOne, 0);
    }
    // The times and the count of a block, no room for more than max_times.
    EXPECT_LE(withAll - withOne,
              c.times > 1 ? static_cast<std::int64_t>((kMaxTimes + 1) * sizeof(Tick)) : 0);

    // A pass at which all but the last time have expired, then one at which all have.
    table.beginSweep(c.times - 1 + kTableWindow);
    (void)table.findOrInsert(neighbour, c.times - 1 + kTableWindow);
    ASSERT_FALSE(table.sweeping());
    EXPECT_EQ(table.timesOf(c.address), 1u);
    EXPECT_EQ(heapBytes() - base, withOne);
    table.beginSweep(c.times + kTableWindow);
    (void)table.findOrInsert(neighbour, c.times + kTableWindow);
    ASSERT_FALSE(table.sweeping());
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(heapBytes() - base, 0);
  }
}

}  // namespace
}  // namespace kestrova::speech
