#include "speech/reply_channel.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <utility>

#include "audio/formats.h"
#include "audio/pcm_encoding.h"
#include "backend/base64.h"
#include "common/json_writer.h"
#include "speech/captions.h"

namespace kestrova::speech {

namespace asio = boost::asio;

namespace {
// How often a worker that waits for room looks again: room that other replies give back
// wakes nobody here, and a cancellation wakes only the vendor transfer.
constexpr auto kRoomLook = std::chrono::milliseconds(20);
// How many streams of one client may wait for room in its share at once: each holds a slot
// and a worker while it waits.
constexpr std::size_t kMostWaitingPerClient = 2;
}  // namespace

ReplyChannel::ReplyChannel(asio::any_io_executor executor, MemoryBudget::Charge charge,
                           Clock::time_point deadline, const Cancellation* cancel)
    : executor_(std::move(executor)),
      timer_(executor_),
      deadline_(deadline),
      cancel_(cancel),
      charge_(std::move(charge)) {}

void ReplyChannel::wake_reader(std::unique_lock<std::mutex>& lock) {
  if (!reader_waiting_) return;
  reader_waiting_ = false;
  lock.unlock();
  // The timer belongs to the reader's executor: it is cancelled there, never from here.
  asio::post(executor_, [self = shared_from_this()] { self->timer_.cancel(); });
}

Status ReplyChannel::push(std::string piece) {
  std::unique_lock lock(mutex_);
  // Counted among its client's streams that wait for room in its share while it does.
  struct Waiting {
    MemoryBudget::Charge& charge;
    bool counted = false;
    ~Waiting() {
      if (counted) charge.stop_waiting();
    }
  } waiting{charge_};
  for (;;) {
    if (closed_ || (cancel_ != nullptr && cancel_->cancelled())) {
      return make_error("synthesis cancelled: the client closed the connection",
                        ErrorKind::cancelled);
    }
    const MemoryBudget::Shortage shortage = charge_.try_grow(piece.size());
    if (shortage == MemoryBudget::Shortage::none) break;
    // A client whose share is full takes nothing of what it holds: only a few of its streams
    // may wait (each holding a slot), the others end now.
    if (shortage == MemoryBudget::Shortage::share && !waiting.counted) {
      if (!charge_.start_waiting(kMostWaitingPerClient)) {
        return make_error("the client takes nothing of its share of the reply budget",
                          ErrorKind::too_slow);
      }
      waiting.counted = true;
    }
    const auto now = Clock::now();
    if (now >= deadline_) {
      if (held_ > 0) {
        return make_error("the client read too slowly for the stream's deadline",
                          ErrorKind::too_slow);
      }
      return make_error("no room in the reply budget for the stream's audio",
                        ErrorKind::over_budget);
    }
    room_.wait_until(lock, std::min(deadline_, now + kRoomLook));
  }
  held_ += piece.size();
  queue_.push_back(std::move(piece));
  wake_reader(lock);
  return {};
}

void ReplyChannel::finish() {
  std::unique_lock lock(mutex_);
  ended_ = true;
  wake_reader(lock);
}

server::Awaitable<ReplyChannel::Batch> ReplyChannel::next() {
  // Each pass either returns or waits until woken or the deadline; a wake-up without news
  // only sends it round again.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty() || ended_) {
        Batch batch;
        batch.pieces.reserve(queue_.size());
        for (std::string& piece : queue_) {
          batch.bytes += piece.size();
          batch.pieces.push_back(std::move(piece));
        }
        queue_.clear();
        batch.ended = ended_;
        co_return batch;
      }
      if (Clock::now() >= deadline_) {
        Batch batch;
        batch.ended = true;
        batch.timed_out = true;
        co_return batch;
      }
      reader_waiting_ = true;
    }
    // A wake-up posted meanwhile runs only once this coroutine has suspended here.
    timer_.expires_at(deadline_);
    boost::system::error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    std::lock_guard lock(mutex_);
    reader_waiting_ = false;
  }
}

void ReplyChannel::release(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    charge_.shrink(bytes);
  }
  room_.notify_one();
}

void ReplyChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::size_t queued = 0;
    for (const std::string& piece : queue_) queued += piece.size();
    queue_.clear();
    held_ -= std::min(queued, held_);
    charge_.shrink(queued);
  }
  room_.notify_one();
}

std::size_t ReplyChannel::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

namespace {
// The most the spares of one stream may hold together.
constexpr std::size_t kSpareBytes = 256 * 1024;
}  // namespace

void ReplyChannel::recycle(std::string text) {
  std::lock_guard lock(mutex_);
  if (text.capacity() == 0 || spare_bytes_ + text.capacity() > kSpareBytes) return;
  spare_bytes_ += text.capacity();
  spares_.push_back(std::move(text));
}

std::string ReplyChannel::spare() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  std::string text = std::move(spares_.back());
  spares_.pop_back();
  spare_bytes_ -= text.capacity();
  return text;
}

ReplyEncoder::ReplyEncoder(ReplyChannel& channel, StreamFraming framing, bool wavHeader,
                           bool captions)
    : channel_(channel), framing_(framing), wav_(wavHeader),
      captions_(captions && framing == StreamFraming::kEvents) {}

Status ReplyEncoder::onSentence(const backend::SentenceMarks& marks) {
  if (!captions_) return {};
  return channel_.push(captionEvent(marks));
}

Status ReplyEncoder::onAudio(backend::AudioPiece& piece) {
  std::string decoded = channel_.spare();
  decoded.clear();
  if (Status taken = piece.appendTo(decoded); !taken) return taken;
  if (decoded.empty()) {
    channel_.recycle(std::move(decoded));
    return {};
  }
  return deliver(std::move(decoded));
}

Status ReplyEncoder::deliver(std::string audio) {
  std::string bytes;
  if (!started_) {
    started_ = true;
    if (wav_) bytes = audio::wavStreamHeader(audio::kSampleRate);
  }
  // Most pieces go on as they came, without a copy.
  if (bytes.empty() && held_.empty()) {
    bytes = std::move(audio);
  } else {
    bytes += held_;
    held_.clear();
    bytes += audio;
  }
  if (wav_ && bytes.size() % 2 != 0) {
    held_.assign(1, bytes.back());
    bytes.pop_back();
  }
  if (bytes.empty()) return {};
  if (framing_ == StreamFraming::kAudio) return channel_.push(std::move(bytes));
  std::string event = R"(data: {"type":"speech.audio.delta","audio":")";
  event += backend::base64Encode(bytes);
  event += "\"}\n\n";
  channel_.recycle(std::move(bytes));
  return channel_.push(std::move(event));
}

std::string doneEvent(std::int64_t inputTokens, std::int64_t outputTokens) {
  const json::Object usage{{"input_tokens", inputTokens},
                           {"output_tokens", outputTokens},
                           {"total_tokens", inputTokens + outputTokens}};
  // Written by hand around the usage so that "type" comes first, as OpenAI's events have it.
  return R"(data: {"type":"speech.audio.done","usage":)" + json::write(json::Value(usage)) +
         "}\n\n";
}

std::string errorEvent(std::string_view message) {
  const json::Object error{{"message", message}, {"type", "server_error"}};
  return R"(data: {"type":"error","error":)" + json::write(json::Value(error)) + "}\n\n";
}

}  // namespace kestrova::speech
