// The service's phase and its gate, in-process: what a stop relies on to end every synthesis
// once its grace is over.
#include "service/lifecycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace kestrova::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Lifecycle, ThePhaseOnlyMovesOn) {
  Lifecycle life;
  EXPECT_EQ(life.phase(), Phase::starting);
  // The step goes from starting straight to draining: a phase may be skipped, as for a stop before
  // the service is ready.
  life.advance(Phase::draining);
  life.advance(Phase::ready);  // a phase already passed is not gone back to
  EXPECT_EQ(life.phase(), Phase::draining);
  life.advance(Phase::stopped);
  EXPECT_EQ(life.phase(), Phase::stopped);
}

TEST(Lifecycle, ClosingCancelsWhatIsInsideAndTurnsAwayWhatComesAfter) {
  Lifecycle life;
  Cancellation first;
  Cancellation second;
  // A Pass holds its place in the gate until it is destroyed. The optional lets the test give up
  // the place with reset() at a chosen moment.
  std::optional<Lifecycle::Pass> a(life.enter(first));
  {
    const Lifecycle::Pass b = life.enter(second);
    EXPECT_TRUE(b);
    EXPECT_EQ(life.inside(), 2u);
  }
  EXPECT_EQ(life.inside(), 1u);
  life.close();
  EXPECT_TRUE(first.cancelled());
  EXPECT_FALSE(second.cancelled()) << "work that left before the close is not touched";

  Cancellation late;
  // The refused pass is false and is not counted, so inside() stays at 1 for the first pass.
  const Lifecycle::Pass turned = life.enter(late);
  EXPECT_FALSE(turned);
  EXPECT_TRUE(late.cancelled()) << "work that comes after the close ends before it starts";
  EXPECT_EQ(life.inside(), 1u);
  a.reset();
  EXPECT_EQ(life.inside(), 0u);
}

TEST(Lifecycle, WaitingForTheGateEndsWhenTheLastPassLeavesOrAtItsDeadline) {
  Lifecycle life;
  // An empty gate gives true even when the deadline is already now.
  EXPECT_TRUE(life.waitEmpty(Clock::now()));
  Cancellation cancel;
  std::optional<Lifecycle::Pass> pass(life.enter(cancel));
  EXPECT_FALSE(life.waitEmpty(Clock::now() + 20ms));
  std::thread leaver([&] {
    std::this_thread::sleep_for(20ms);
    pass.reset();
  });
  const auto started = Clock::now();
  // The deadline is 10s away, so returning within 5s shows that the leaving pass ended the wait.
  EXPECT_TRUE(life.waitEmpty(started + 10s));
  EXPECT_LT(Clock::now() - started, 5s);
  leaver.join();
}

}  // namespace
}  // namespace kestrova::service
