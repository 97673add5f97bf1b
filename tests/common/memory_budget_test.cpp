// The memory budget: the total limit, the clients' shares within it, and charges that grow,
// shrink and move between owners without losing or keeping a byte.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_budget.h"

namespace kestrova {
namespace {

TEST(MemoryBudget, ASharePassesNeitherItsOwnLimitNorTheTotal) {
  MemoryBudget budget(100, 40);
  MemoryBudget::Charge a = budget.charge("a");
  EXPECT_TRUE(a.grow(30));
  EXPECT_FALSE(a.grow(11)) << "past a's share";
  EXPECT_TRUE(a.grow(10));
  EXPECT_EQ(budget.heldBy("a"), 40u);
  EXPECT_TRUE(budget.shareFull("a", 1));

  // Another client has a share of its own, until the total runs out.
  MemoryBudget::Charge b = budget.charge("b");
  MemoryBudget::Charge c = budget.charge("c");
  EXPECT_TRUE(b.grow(40));
  EXPECT_FALSE(c.grow(21)) << "past the total";
  EXPECT_EQ(budget.heldBy("c"), 0u) << "a refused charge leaves nothing behind";
  EXPECT_TRUE(c.grow(20));
  EXPECT_TRUE(budget.exhausted());

  // A charge of no client counts in the total alone.
  MemoryBudget::Charge anyone = budget.charge();
  EXPECT_FALSE(anyone.grow(1));
  c.shrink(5);
  EXPECT_TRUE(anyone.grow(5));
  EXPECT_EQ(budget.heldBy("c"), 15u);
}

TEST(MemoryBudget, ChargesGiveBackExactlyWhatTheyHoldWhateverTheirPath) {
  MemoryBudget budget(1000, 500);
  {
    MemoryBudget::Charge first = budget.charge("x");
    ASSERT_TRUE(first.grow(100));
    first.add(450);  // already held: over the share, counted all the same
    EXPECT_EQ(budget.heldBy("x"), 550u);
    EXPECT_FALSE(first.grow(1));
    MemoryBudget::Charge moved = std::move(first);
    EXPECT_EQ(first.bytes(), 0u);
    first.release();  // a moved-from charge gives back nothing of the new owner's
    EXPECT_EQ(budget.held(), 550u);
    moved.shrink(10'000);  // more than it holds: all of it
    EXPECT_EQ(moved.bytes(), 0u);
    EXPECT_EQ(budget.held(), 0u);
    ASSERT_TRUE(moved.grow(200));
    MemoryBudget::Charge assigned = budget.charge("y");
    ASSERT_TRUE(assigned.grow(50));
    assigned = std::move(moved);  // y's 50 go back, x's 200 move
    EXPECT_EQ(budget.heldBy("y"), 0u);
    EXPECT_EQ(budget.heldBy("x"), 200u);
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.heldBy("x"), 0u);
  EXPECT_FALSE(budget.shareFull("x", 500));
  EXPECT_TRUE(budget.shareFull("x", 501)) << "a share smaller than the room asked for";

  // A budget without shares ignores the client.
  MemoryBudget plain(10);
  MemoryBudget::Charge charge = plain.charge("x");
  EXPECT_TRUE(charge.grow(10));
  EXPECT_EQ(plain.heldBy("x"), 0u);
  EXPECT_FALSE(plain.shareFull("x", 1));
}

TEST(MemoryBudget, AChargeTellsWhatHadNoRoomAndOnlySoManyOfAClientWait) {
  MemoryBudget budget(100, 60);
  MemoryBudget::Charge a = budget.charge("a");
  MemoryBudget::Charge b = budget.charge("b");
  EXPECT_EQ(a.try_grow(61), MemoryBudget::Shortage::share);
  ASSERT_EQ(a.try_grow(60), MemoryBudget::Shortage::none);
  EXPECT_EQ(b.try_grow(50), MemoryBudget::Shortage::total);
  // Two of a's charges may wait for room in its share; a third may not, until one stops.
  MemoryBudget::Charge a2 = budget.charge("a");
  MemoryBudget::Charge a3 = budget.charge("a");
  EXPECT_TRUE(a.start_waiting(2));
  EXPECT_TRUE(a2.start_waiting(2));
  EXPECT_FALSE(a3.start_waiting(2));
  EXPECT_TRUE(b.start_waiting(2)) << "another client's count is its own";
  a.stop_waiting();
  EXPECT_TRUE(a3.start_waiting(2));
  // A client that waits and holds nothing is forgotten once it stops waiting.
  a.release();
  a2.stop_waiting();
  a3.stop_waiting();
  b.stop_waiting();
  EXPECT_EQ(budget.heldBy("a"), 0u);
  EXPECT_TRUE(a.start_waiting(1));
  a.stop_waiting();
}

TEST(MemoryBudget, ConcurrentChargesNeverPassTheirLimits) {
  MemoryBudget budget(4000, 1500);
  std::vector<std::thread> threads;
  std::atomic<bool> over{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&budget, &over, t] {
      const std::string client = t % 2 == 0 ? "even" : "odd";
      for (int round = 0; round < 2000; ++round) {
        MemoryBudget::Charge charge = budget.charge(client);
        for (int i = 0; i < 10; ++i) (void)charge.grow(50);
        if (budget.heldBy(client) > 1500 || budget.held() > 4000) over = true;
        charge.shrink(100);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.heldBy("even"), 0u);
}

}  // namespace
}  // namespace kestrova
