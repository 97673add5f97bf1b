#include "speech/stream_reply.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/gathered_audio.h"
#include "backend/uuid.h"
#include "common/cancellation.h"
#include "common/logger.h"
#include "common/memory_budget.h"
#include "server/replies.h"
#include "speech/outcome.h"
#include "speech/reply_channel.h"
#include "speech/whole_audio.h"
#include "speech/worker_pool.h"

namespace kestrova::speech {

namespace {

// The most a stream holds of what its client has not taken, when the service gives it no
// reply budget to charge.
constexpr std::size_t kUnbudgetedStreamBytes = std::size_t{1} << 20;

// What the worker of a stream reads and writes, shared with the handler, so that nothing the
// worker touches can end before it does: the worker may outlive the handler when the stream's
// deadline passed, and then owns what it uses.
struct StreamWork {
  StreamWork(boost::asio::any_io_executor executor, ReplyChannel::Clock::time_point deadline,
             MemoryBudget* budget, const std::string& client, const FormatPlan& formatPlan,
             bool captionEvents)
      : ownBudget(budget == nullptr ? std::make_unique<MemoryBudget>(kUnbudgetedStreamBytes)
                                    : nullptr),
        channel(std::make_shared<ReplyChannel>(
            std::move(executor), budget != nullptr ? budget->charge(client) : ownBudget->charge(),
            deadline, &cancel)),
        gathered(budget != nullptr ? budget->charge(client) : MemoryBudget::Charge{}),
        encoder(*channel, formatPlan.events ? StreamFraming::kEvents : StreamFraming::kAudio,
                formatPlan.streamWavHeader, captionEvents),
        plan(formatPlan) {}

  Cancellation cancel;
  // What the stream may hold when the service gives it no reply budget.
  std::unique_ptr<MemoryBudget> ownBudget;
  std::shared_ptr<ReplyChannel> channel;
  // The audio that a FLAC stream gathers before its one piece.
  MemoryBudget::Charge gathered;
  ReplyEncoder encoder;
  FormatPlan plan;
  // The texts of `request`'s views.
  std::string text;
  std::string speaker;
  std::string requestId;
  std::string traceId;
  std::string keyLabel;  // of the billed words
  backend::SynthesisRequest request;
  // The request's snapshot of the settings, which `request.vendor` points into: the worker
  // may outlive the handler.
  std::shared_ptr<const config::Settings> settings;
  // Given back by the worker as soon as the vendor exchange is over, whatever the client's
  // pace: the pieces the client has not taken are held in the channel, not in a slot.
  Ticket ticket;
  // Set by the worker before it finishes the channel.
  std::optional<Result<backend::SynthesisSummary>> result;
};

// On the worker. FLAC needs the whole audio before its first byte, so it goes out as one
// piece once the synthesis is over; every other format goes out as the vendor sends it.
Result<backend::SynthesisSummary> runStream(const SpeechDependencies& deps, StreamWork& work) {
  if (!work.plan.gatherWhole) return deps.engine->run(work.request, work.encoder, work.cancel);
  backend::AudioPieces audio(*deps.audioBlocks);
  backend::GatheredAudio sink(audio, &work.gathered);
  Result<backend::SynthesisSummary> result = deps.engine->run(work.request, sink, work.cancel);
  if (!result.ok()) return result;
  Result<WholeAudio> whole = encodeWhole(std::move(audio), work.plan.format.conversion);
  work.gathered.release();
  if (!whole.ok()) return whole.error();
  if (Status pushed = work.encoder.deliver(std::move(*whole.value().body)); !pushed) {
    return pushed.error();
  }
  return result;
}

}  // namespace

server::Awaitable<void> streamReply(const SpeechDependencies& deps, server::ResponseWriter& w,
                                    server::Request& r, SpeechJob job) {
  const FormatPlan& plan = job.plan;
  const bool events = plan.events;
  Result<std::string> requestId = backend::newUUIDv4();
  if (!requestId.ok()) {
    KLOG("request id failed: %v", requestId.error());
    co_await server::plain_text_error(w, "TTS synthesis failed", 500);
    co_return;
  }
  const auto started = deps.now();
  auto work = std::make_shared<StreamWork>(
      co_await boost::asio::this_coro::executor,
      ReplyChannel::Clock::now() +
          std::chrono::ceil<ReplyChannel::Clock::duration>(deps.streamLimit),
      deps.replyBudget, job.budgetKey, plan, job.captionEvents);
  work->text = std::string(job.request.text);
  work->speaker = std::string(job.request.speaker);
  work->requestId = std::move(requestId.value());
  work->request = job.request;
  work->request.text = work->text;
  work->request.speaker = work->speaker;
  work->request.requestId = work->requestId;
  work->traceId = std::string(job.request.traceId);
  work->request.traceId = work->traceId;
  work->request.format = plan.vendorFormat;
  // A FLAC stream gathers its audio as a whole reply does, and asks for what one asks.
  work->request.wantUsage = !plan.gatherWhole || job.request.wantUsage;
  work->keyLabel = std::move(job.keyLabel);
  work->ticket = std::move(job.ticket);
  work->settings = job.settings;
  deps.workers->submit([&deps, work] {
    // A throwing synthesis is a failed one, and the stream must still end.
    try {
      work->result.emplace(runStream(deps, *work));
      if (work->result->ok()) countBilledWords(deps, work->keyLabel, work->result->value());
    } catch (const std::exception& e) {
      KLOG("synthesis job failed with an exception: %s", e.what());
      work->result.emplace(
          make_error(std::string("synthesis job failed with an exception: ") + e.what()));
    } catch (...) {
      KLOG("synthesis job failed with an exception: %s", "unknown exception");
      work->result.emplace(make_error("synthesis job failed with an exception: unknown exception"));
    }
    work->ticket.give_back();
    work->channel->finish();
  });

  // The pieces, as they come; a client that leaves, seen while waiting or on a failed write,
  // cancels the vendor transfer, and the worker's end is still awaited.
  bool headSent = false;
  std::optional<Error> cut;  // the reply could not be written to its end
  bool timedOut = false;
  const auto abandon = [work] {
    work->cancel.cancel();
    work->channel->close();
  };
  // Each pass takes a batch or the end; the channel's deadline bounds the waits.
  for (;;) {
    std::optional<server::ClientWatch> watch;
    if (!cut) watch.emplace(r.watch_client(abandon));
    ReplyChannel::Batch batch = co_await work->channel->next();
    watch.reset();
    if (!batch.pieces.empty() && !cut) {
      const bool first = !headSent;
      if (!headSent) {
        headSent = true;
        if (events) {
          w.header().set("Content-Type", "text/event-stream");
          w.header().set("Cache-Control", "no-cache");
        } else {
          w.header().set("Content-Type", plan.format.contentType);
        }
        w.header().set("X-Accel-Buffering", "no");
        w.header().set("X-Request-Id", work->requestId);
        w.write_header(200);
      }
      std::vector<std::string_view> views(batch.pieces.begin(), batch.pieces.end());
      if (Status written = co_await w.write_chunk(views); !written) {
        cut = writeFailure(written.error());
        abandon();
      } else if (first && deps.metrics) {
        deps.metrics->observeFirstAudio(deps.now() - started);
      }
    }
    work->channel->release(batch.bytes);
    for (std::string& piece : batch.pieces) work->channel->recycle(std::move(piece));
    if (batch.timed_out) {
      timedOut = true;
      abandon();
    }
    if (batch.ended) break;
  }
  const bool synthesized = !timedOut && work->result && work->result->ok();
  const auto record = [&](const Error* failure) {
    recordOutcome(deps, deps.now() - started, failure, work->requestId, job.clientIP);
  };
  if (cut) {
    record(&*cut);
    co_return;
  }
  if (!synthesized) {
    const Error failure = !timedOut && work->result
                              ? work->result->error()
                              : make_error("the stream passed its deadline", ErrorKind::transport);
    record(&failure);
    if (!headSent) {
      co_await server::plain_text_error(w, "TTS synthesis failed", 500);
      co_return;
    }
    // A failure after the head: events say so and end; audio is cut, never ended, so that
    // the client cannot take it for a whole file.
    if (events) {
      const std::string error = errorEvent("TTS synthesis failed");
      const std::string_view piece = error;
      if ((co_await w.write_chunk(std::span(&piece, 1))).ok()) (void)co_await w.end_chunks();
    }
    co_return;
  }
  if (!headSent) {
    // Audio too short to send a byte of (half a sample): an empty stream that ends well.
    w.header().set("Content-Type",
                   events ? std::string_view("text/event-stream") : plan.format.contentType);
    w.header().set("X-Request-Id", work->requestId);
    w.write_header(200);
  }
  // Every piece of audio has gone to the socket: recorded before the end goes out, so that a
  // client that has the whole stream finds it in /health.
  record(nullptr);
  Status ended;
  if (events) {
    // The vendor counts the words of the text; it counts no audio tokens.
    const auto& usage = work->result->value().usage;
    const std::string done = doneEvent(usage ? usage->textWords : 0, 0);
    const std::string_view piece = done;
    ended = co_await w.write_chunk(std::span(&piece, 1));
  } else if (!headSent) {
    ended = co_await w.write_chunk({});
  }
  if (ended) (void)co_await w.end_chunks();
}

}  // namespace kestrova::speech
