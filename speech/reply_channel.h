// A streamed speech reply: the hand-off of its pieces from the worker that reads the vendor's
// stream to the connection that writes them, and the encoder that turns each piece of decoded
// audio into the bytes the reply carries (audio, or server-sent events).
//
// The worker reads the vendor at the vendor's pace and the channel holds what the client has
// not taken yet, charged to the reply budget (and the client's share of it) piece by piece,
// as nginx's proxy buffering does: the vendor exchange, and the slot it stands for, end when
// the vendor is done, however slowly the client reads. Only when the budget has no room does
// the worker wait (with a deadline), and while it waits it reads nothing more from the vendor,
// so the transfer stands still instead of being buffered here. The connection waits on a
// timer of its own executor, which the worker cancels through a post; no I/O thread ever
// blocks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/synthesis_sink.h"
#include "common/cancellation.h"
#include "common/memory_budget.h"
#include "common/result.h"
#include "server/http_types.h"

namespace kestrova::speech {

class ReplyChannel : public std::enable_shared_from_this<ReplyChannel> {
 public:
  using Clock = std::chrono::steady_clock;

  // `executor` is the connection's, on which next() runs; nothing waits past `deadline`. The
  // pieces held are charged to `charge`; `cancel`, when given, is the synthesis's and must
  // outlive every push.
  ReplyChannel(boost::asio::any_io_executor executor, MemoryBudget::Charge charge,
               Clock::time_point deadline, const Cancellation* cancel = nullptr);

  // --- the worker's side ---
  // Queues a piece. While the charge has no room for it, it first waits; it fails with the
  // kind cancelled once the reader has closed the channel or the synthesis is cancelled, and
  // at the deadline with the kind too_slow when the client has pieces it has not taken, or
  // over_budget when the budget is full of other replies. When the client's share is full and
  // two of its other streams wait already, it fails at once with the kind too_slow: so one
  // client that reads nothing holds at most those two slots.
  [[nodiscard]] Status push(std::string piece);
  // No piece follows.
  void finish();

  // --- the connection's side, on its executor ---
  struct Batch {
    std::vector<std::string> pieces;
    std::size_t bytes = 0;
    bool ended = false;      // finish() was called and every piece is in this or an earlier batch
    bool timed_out = false;  // the deadline passed first
  };
  // Every piece queued so far, once there is one or the stream has ended.
  server::Awaitable<Batch> next();
  // A batch's bytes have gone to the client (or never will): their room is free again.
  void release(std::size_t bytes);
  // The reader is gone: pushes fail from now on, a waiting one at once, and what is queued
  // is dropped and its charge given back.
  void close();
  // Bytes held: queued, or taken and not yet released.
  std::size_t held() const;

  // Texts that have been written, kept (a few, of bounded size) for the worker to fill again:
  // reusing their pages costs no page faults, where a fresh text for every record did.
  void recycle(std::string text);
  std::string spare();

 private:
  void wake_reader(std::unique_lock<std::mutex>& lock);

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;  // used on executor_ only
  const Clock::time_point deadline_;
  const Cancellation* cancel_;

  mutable std::mutex mutex_;
  std::condition_variable room_;
  MemoryBudget::Charge charge_;  // of held_
  std::deque<std::string> queue_;
  std::size_t held_ = 0;  // queued, or taken and not yet released
  bool ended_ = false;
  bool closed_ = false;
  bool reader_waiting_ = false;
  std::vector<std::string> spares_;
  std::size_t spare_bytes_ = 0;  // their capacities
};

// How the reply carries the audio.
enum class StreamFraming {
  kAudio,   // the audio bytes themselves, in chunks
  kEvents,  // one server-sent event "speech.audio.delta" per piece, its audio in base64
};

// Turns each piece of decoded audio into the reply's bytes and pushes them to the channel.
// With `wavHeader` the first piece is preceded by a streamed WAV header (both sizes the
// stream marker), and a final odd byte (half a sample) is held back, never sent.
// With `captions`, events also carry each sentence record as a "speech.caption" event, after
// the audio that came before it.
class ReplyEncoder final : public backend::SynthesisSink {
 public:
  ReplyEncoder(ReplyChannel& channel, StreamFraming framing, bool wavHeader,
               bool captions = false);
  // Decodes the piece into a text the channel has done with, whose pages are then reused
  // instead of faulted in afresh for every record, and delivers it.
  [[nodiscard]] Status onAudio(backend::AudioPiece& piece) override;
  [[nodiscard]] Status onSentence(const backend::SentenceMarks& marks) override;
  // One piece of decoded audio, given to the encoder to keep (so that it need not be copied).
  [[nodiscard]] Status deliver(std::string audio);

 private:
  ReplyChannel& channel_;
  StreamFraming framing_;
  bool wav_;
  bool captions_;
  bool started_ = false;
  std::string held_;  // an odd byte kept for the next piece
};

// The server-sent event that closes a whole stream, with the usage figures.
std::string doneEvent(std::int64_t inputTokens, std::int64_t outputTokens);
// The server-sent event that ends a stream cut by a failure.
std::string errorEvent(std::string_view message);

}  // namespace kestrova::speech
