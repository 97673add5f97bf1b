// The synthesis workers: a call that throws becomes a failed result for its awaiting
// coroutine, and the worker that ran it goes on serving.
#include "speech/worker_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::speech {
namespace {

using Outcome = Result<std::string>;

TEST(WorkerPool, ThrowingCallsFailTheirOwnCallOnlyAndTheWorkerGoesOn) {
  // The context first, so that it outlives the worker, which may still be inside its post of
  // the last result when the coroutine has resumed and run() has returned.
  boost::asio::io_context io;
  WorkerPool pool(1);  // one worker, so the calls after a throw run on the same thread
  std::vector<Outcome> outcomes;
  boost::asio::co_spawn(
      io,
      [&]() -> server::Awaitable<void> {
        outcomes.push_back(co_await pool.run<Outcome>(
            []() -> Outcome { throw std::out_of_range("basic_string::substr"); }));
        outcomes.push_back(co_await pool.run<Outcome>([]() -> Outcome { throw 42; }));
        outcomes.push_back(
            co_await pool.run<Outcome>([]() -> Outcome { return std::string("ok"); }));
      },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_FALSE(outcomes[0].ok());
  EXPECT_EQ(outcomes[0].error().message,
            "synthesis job failed with an exception: basic_string::substr");
  ASSERT_FALSE(outcomes[1].ok());
  EXPECT_EQ(outcomes[1].error().message,
            "synthesis job failed with an exception: unknown exception");
  ASSERT_TRUE(outcomes[2].ok());
  EXPECT_EQ(outcomes[2].value(), "ok");
}

}  // namespace
}  // namespace kestrova::speech
