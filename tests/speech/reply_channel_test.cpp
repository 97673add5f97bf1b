// The hand-off of a streamed reply between the worker and the connection: the budget that
// bounds what it holds, the deadline, the close and the cancellation that end a worker's wait
// for room, and the encoder's
// bytes (the streamed WAV header, whole samples only, server-sent events).
#include "speech/reply_channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <future>
#include <optional>
#include <thread>

#include "backend/base64.h"

namespace kestrova::speech {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes batches on an I/O thread until the end, releasing each; returns every byte.
std::string drain(asio::io_context& io, const std::shared_ptr<ReplyChannel>& channel) {
  std::promise<std::string> all;
  asio::co_spawn(
      io,
      [&]() -> server::Awaitable<void> {
        std::string bytes;
        for (;;) {
          ReplyChannel::Batch batch = co_await channel->next();
          for (const auto& piece : batch.pieces) bytes += piece;
          channel->release(batch.bytes);
          if (batch.ended) break;
        }
        all.set_value(bytes);
      },
      asio::detached);
  std::thread runner([&io] { io.run(); });
  std::string out = all.get_future().get();
  runner.join();
  return out;
}

TEST(ReplyChannel, EveryPiecePushedReachesTheReaderInOrderWhateverTheBudget) {
  asio::io_context io;
  MemoryBudget budget(1000);
  auto channel = std::make_shared<ReplyChannel>(io.get_executor(), budget.charge(),
                                                ReplyChannel::Clock::now() + 30s);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += std::string(97, static_cast<char>('a' + i % 26));
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(channel->push(std::string(97, static_cast<char>('a' + i % 26))).ok());
      EXPECT_LE(budget.held(), 1000u);
    }
    channel->finish();
  });
  EXPECT_EQ(drain(io, channel), expected);
  worker.join();
  EXPECT_EQ(budget.held(), 0u) << "every byte taken went back to the budget";
}

TEST(ReplyChannel, AWorkerWithoutRoomWaitsUntilTheDeadlineTheCloseOrTheCancellation) {
  asio::io_context io;
  {
    // Nobody reads: the first piece fits, the second waits for room until the deadline, and
    // the client who holds the budget is the one too slow.
    MemoryBudget budget(100);
    auto channel = std::make_shared<ReplyChannel>(io.get_executor(), budget.charge(),
                                                  ReplyChannel::Clock::now() + 200ms);
    EXPECT_TRUE(channel->push(std::string(100, 'x')).ok());
    const Status second = channel->push("y");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, ErrorKind::too_slow);
  }
  {
    // Other replies fill the budget: this stream holds nothing, and finds no room.
    MemoryBudget budget(100);
    MemoryBudget::Charge others = budget.charge();
    ASSERT_TRUE(others.grow(100));
    auto channel = std::make_shared<ReplyChannel>(io.get_executor(), budget.charge(),
                                                  ReplyChannel::Clock::now() + 200ms);
    const Status pushed = channel->push("y");
    ASSERT_FALSE(pushed.ok());
    EXPECT_EQ(pushed.error().kind, ErrorKind::over_budget);
    // Room that they give back lets a waiting push through.
    auto patient = std::make_shared<ReplyChannel>(io.get_executor(), budget.charge(),
                                                  ReplyChannel::Clock::now() + 60s);
    auto waiting = std::async(std::launch::async, [&] { return patient->push("z"); });
    std::this_thread::sleep_for(50ms);
    others.release();
    EXPECT_TRUE(waiting.get().ok());
  }
  {
    // The reader leaves while the worker waits: the wait ends at once, as a cancellation,
    // and what was queued goes back to the budget.
    MemoryBudget budget(100);
    auto channel = std::make_shared<ReplyChannel>(io.get_executor(), budget.charge(),
                                                  ReplyChannel::Clock::now() + 60s);
    EXPECT_TRUE(channel->push(std::string(100, 'x')).ok());
    auto waiting = std::async(std::launch::async, [&] { return channel->push("y"); });
    channel->close();
    const Status pushed = waiting.get();
    ASSERT_FALSE(pushed.ok());
    EXPECT_EQ(pushed.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(budget.held(), 0u);
  }
  {
    // The synthesis is abandoned (a shutdown): the wait ends within a look, not at the
    // deadline.
    MemoryBudget budget(100);
    Cancellation cancel;
    auto channel = std::make_shared<ReplyChannel>(io.get_executor(), budget.charge(),
                                                  ReplyChannel::Clock::now() + 60s, &cancel);
    EXPECT_TRUE(channel->push(std::string(100, 'x')).ok());
    auto waiting = std::async(std::launch::async, [&] { return channel->push("y"); });
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    const Status pushed = waiting.get();
    ASSERT_FALSE(pushed.ok());
    EXPECT_EQ(pushed.error().kind, ErrorKind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s);
  }
}

TEST(ReplyChannel, AReaderWithNothingComingEndsAtTheDeadline) {
  asio::io_context io;
  MemoryBudget budget(100);
  auto channel = std::make_shared<ReplyChannel>(io.get_executor(), budget.charge(),
                                                ReplyChannel::Clock::now() + 100ms);
  std::optional<ReplyChannel::Batch> got;
  asio::co_spawn(io, [&]() -> server::Awaitable<void> { got = co_await channel->next(); },
                 asio::detached);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ended);
  EXPECT_TRUE(got->timed_out);
}

TEST(ReplyEncoder, AudioGetsTheStreamedHeaderFirstAndOnlyWholeSamples) {
  asio::io_context io;
  MemoryBudget budget(1 << 20);
  auto channel = std::make_shared<ReplyChannel>(io.get_executor(), budget.charge(),
                                                ReplyChannel::Clock::now() + 30s);
  ReplyEncoder encoder(*channel, StreamFraming::kAudio, true);
  // Pieces of odd sizes: a sample split between two of them is sent whole with the second,
  // and a final half sample never.
  ASSERT_TRUE(encoder.deliver("abc").ok());
  ASSERT_TRUE(encoder.deliver("defg").ok());
  ASSERT_TRUE(encoder.deliver("h").ok());
  ASSERT_TRUE(encoder.deliver("ijk").ok());
  channel->finish();
  const std::string bytes = drain(io, channel);
  ASSERT_EQ(bytes.size(), 44u + 10u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\xff'));
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(bytes.substr(40, 4), std::string(4, '\xff'));
  EXPECT_EQ(bytes.substr(44), "abcdefghij");
}

TEST(ReplyEncoder, EventsCarryEachPieceInBase64AndTheEndEventsAreJson) {
  asio::io_context io;
  MemoryBudget budget(1 << 20);
  auto channel = std::make_shared<ReplyChannel>(io.get_executor(), budget.charge(),
                                                ReplyChannel::Clock::now() + 30s);
  ReplyEncoder encoder(*channel, StreamFraming::kEvents, false);
  ASSERT_TRUE(encoder.deliver(std::string("\x00\x01\xff", 3)).ok());
  ASSERT_TRUE(encoder.deliver("mp3 frame").ok());
  channel->finish();
  const std::string bytes = drain(io, channel);
  EXPECT_EQ(bytes, "data: {\"type\":\"speech.audio.delta\",\"audio\":\"" +
                       backend::base64Encode(std::string("\x00\x01\xff", 3)) +
                       "\"}\n\ndata: {\"type\":\"speech.audio.delta\",\"audio\":\"" +
                       backend::base64Encode("mp3 frame") + "\"}\n\n");

  const std::string done = doneEvent(12, 0);
  ASSERT_TRUE(done.starts_with("data: ") && done.ends_with("\n\n"));
  const auto usage = boost::json::parse(done.substr(6)).as_object().at("usage").as_object();
  EXPECT_EQ(usage.at("total_tokens").as_int64(), 12);
  const std::string error = errorEvent("a \"quoted\" failure");
  const auto parsed = boost::json::parse(error.substr(6, error.size() - 8)).as_object();
  EXPECT_EQ(parsed.at("type").as_string(), "error");
  EXPECT_EQ(parsed.at("error").at("message").as_string(), "a \"quoted\" failure");
}

}  // namespace
}  // namespace kestrova::speech
