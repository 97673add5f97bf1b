#include "speech/whole_reply.h"

#include <algorithm>
#include <optional>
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
#include "speech/captions.h"
#include "speech/outcome.h"
#include "speech/refusals.h"
#include "speech/whole_audio.h"
#include "speech/worker_pool.h"

namespace kestrova::speech {

namespace {

// A synthesis done and encoded: what the reply sends, and the vendor exchange's id.
struct EncodedSynthesis {
  WholeAudio audio;
  std::string requestId;
  Captions captions;  // a captioned reply's sentences
};

// On the worker: the synthesis gathered into pooled blocks, charged as it grows, then encoded.
Result<EncodedSynthesis> speak(const SpeechDependencies& deps,
                               const backend::SynthesisRequest& request,
                               std::string_view keyLabel, audio::Conversion conversion,
                               bool captioned, MemoryBudget::Charge& charge,
                               Cancellation& cancel) {
  backend::AudioPieces audio(*deps.audioBlocks);
  backend::GatheredAudio gathered(audio, &charge);
  Captions captions;
  CaptionTrack track(gathered, captions);
  backend::SynthesisSink& sink = captioned ? static_cast<backend::SynthesisSink&>(track) : gathered;
  Result<backend::SynthesisSummary> synthesized = deps.engine->run(request, sink, cancel);
  if (!synthesized.ok()) return synthesized.error();
  countBilledWords(deps, keyLabel, synthesized.value());
  if (synthesized.value().captionsCut) captions.cut = true;
  Result<WholeAudio> encoded = encodeWhole(std::move(audio), conversion);
  if (!encoded.ok()) return encoded.error();
  if (encoded.value().body) {
    // The file is held instead of the samples, and is smaller than they were.
    charge.release();
    charge.add(encoded.value().body->size());
  }
  return EncodedSynthesis{std::move(encoded.value()), std::move(synthesized.value().requestId),
                          std::move(captions)};
}

// The end of a whole reply that goes out after its outcome is recorded.
constexpr std::size_t kReplyTail = 16 * 1024;

// Moves the last `bytes` of `pieces` (all of them, when they hold less) into the pieces it
// returns, in order.
std::vector<std::string_view> splitTail(std::vector<std::string_view>& pieces, std::size_t bytes) {
  std::vector<std::string_view> tail;
  while (!pieces.empty() && bytes > 0) {
    std::string_view& last = pieces.back();
    const std::size_t n = std::min(bytes, last.size());
    tail.insert(tail.begin(), last.substr(last.size() - n));
    last.remove_suffix(n);
    if (last.empty()) pieces.pop_back();
    bytes -= n;
  }
  return tail;
}

}  // namespace

server::Awaitable<void> wholeReply(const SpeechDependencies& deps, server::ResponseWriter& w,
                                   server::Request& r, SpeechJob job) {
  // A client that closes its connection while the vendor works cancels the exchange, so
  // that nobody pays for speech nobody will hear. The audio is charged to the reply budget as
  // it grows, and stays charged until it has been written.
  MemoryBudget::Charge replyCharge = deps.replyBudget != nullptr
                                         ? deps.replyBudget->charge(job.budgetKey)
                                         : MemoryBudget::Charge{};
  Cancellation cancel;
  server::ClientWatch watch = r.watch_client([&cancel] { cancel.cancel(); });
  const auto started = deps.now();
  const audio::Conversion conversion = job.plan.format.conversion;
  // The exchange's id is made here, so that a failure's lines carry it too; without one the
  // synthesis makes its own, as it always could.
  Result<std::string> madeId = backend::newUUIDv4();
  const std::string requestId = madeId.ok() ? std::move(madeId.value()) : std::string();
  job.request.requestId = requestId;
  const backend::SynthesisRequest& request = job.request;
  auto result = co_await deps.workers->run<Result<EncodedSynthesis>>(
      [&deps, &request, &job, conversion, &replyCharge, &cancel]() {
        return speak(deps, request, job.keyLabel, conversion, job.captioned.has_value(),
                     replyCharge, cancel);
      });
  const Duration elapsed = deps.now() - started;
  watch.end();
  job.ticket.give_back();
  // A failure; for a client that has gone, the reply has nowhere to go, and the access log
  // shows its status. Audio with no room in the budget is the busy reply: nothing has been
  // sent, and the caller may try again.
  if (!result.ok()) {
    recordOutcome(deps, elapsed, &result.error(), requestId, job.clientIP);
    if (result.error().kind == ErrorKind::over_budget) {
      co_await busyReply(w);
    } else {
      co_await server::plain_text_error(w, "TTS synthesis failed", 500);
    }
    co_return;
  }
  const EncodedSynthesis& done = result.value();
  std::vector<std::string_view> pieces = done.audio.pieces();
  // What an engine that charges nothing gathered is counted all the same.
  const WholeAudio& sent = done.audio;
  const std::size_t held =
      sent.audio.size() + sent.head.size() + (sent.body ? sent.body->size() : 0);
  if (replyCharge.bytes() < held) replyCharge.add(held - replyCharge.bytes());
  // A captioned reply is its JSON, which needs room of its own beside the audio it was made of
  // until it has been written; without room it is the busy reply, as audio without room is.
  std::string captionedBody;
  if (job.captioned) {
    captionedBody =
        captionedReplyBody(pieces, job.plan.format.name, done.captions, *job.captioned);
    if (!replyCharge.grow(captionedBody.size())) {
      KLOG("captioned reply over the reply budget: no room for %d bytes", captionedBody.size());
      const Error failure =
          make_error("captioned reply over the reply budget", ErrorKind::over_budget);
      recordOutcome(deps, elapsed, &failure, done.requestId, job.clientIP);
      co_await busyReply(w);
      co_return;
    }
    pieces.assign(1, captionedBody);
    w.header().set("Content-Type", "application/json");
    if (!done.captions.anyWords()) w.header().set("X-Captions", "none");
    if (done.captions.cut) w.header().set("X-Captions", "cut");
    // A page of another origin reads it too.
    w.header().set("Access-Control-Expose-Headers", "X-Request-Id, X-Captions");
  } else {
    w.header().set("Content-Type", job.plan.format.contentType);
  }
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  w.header().set("Content-Length", std::to_string(size));
  w.header().set("X-Request-Id", done.requestId);
  w.write_header(200);
  // All but a small tail first: a reply cut by its client while that goes out is recorded as
  // cut, and the outcome is recorded before the tail, so that a client that has the whole
  // reply finds it in /health. The same bytes go out either way.
  const std::vector<std::string_view> tail = splitTail(pieces, kReplyTail);
  if (Status written = co_await w.write_gathered(pieces); !written) {
    const Error failure = writeFailure(written.error());
    recordOutcome(deps, elapsed, &failure, done.requestId, job.clientIP);
    co_return;
  }
  recordOutcome(deps, elapsed, nullptr, done.requestId, job.clientIP);
  if (!tail.empty()) (void)co_await w.write_gathered(tail);
}

}  // namespace kestrova::speech
