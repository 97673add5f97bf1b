#include "speech/whole_reply.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/pcm_encoding.h"
#include "common/cancellation.h"
#include "common/logger.h"
#include "common/memory_budget.h"
#include "server/replies.h"
#include "speech/outcome.h"
#include "speech/refusals.h"
#include "speech/worker_pool.h"

namespace kestrova::speech {

namespace {

// A synthesis and what the reply sends: `head` (a WAV header of the service's), then `body`
// (a FLAC file it made) when it made one, then the first `audioBytes` of the vendor's audio.
struct Spoken {
  backend::SynthesisResult synthesis;
  std::string head;
  std::optional<std::string> body;
  std::size_t audioBytes = 0;
};

// On the worker, since encoding costs time in proportion to the audio. A WAV of the vendor's
// PCM needs only its header: the samples go out as they are.
Result<Spoken> speak(const SpeechDependencies& deps, const backend::SynthesisRequest& request,
                     audio::Conversion conversion, Cancellation& cancel) {
  Result<backend::SynthesisResult> synthesized = deps.synthesize(request, cancel);
  if (!synthesized.ok()) return synthesized.error();
  Spoken spoken{std::move(synthesized.value()), {}, std::nullopt, 0};
  const std::size_t size = spoken.synthesis.Audio.size();
  spoken.audioBytes = size;
  if (conversion == audio::Conversion::kNone) return spoken;
  if (conversion == audio::Conversion::kWav) {
    Result<std::string> head = audio::wavFileHeader(size, audio::kSampleRate);
    if (!head.ok()) {
      KLOG("audio conversion failed: %v", head.error());
      return head.error();
    }
    spoken.head = std::move(head.value());
    spoken.audioBytes = size & ~static_cast<std::size_t>(1);  // no half sample
    return spoken;
  }
  Result<std::string> body = audio::pcmToFlac(spoken.synthesis.Audio.joined(), audio::kSampleRate);
  if (!body.ok()) {
    KLOG("audio conversion failed: %v", body.error());
    return body.error();
  }
  spoken.body = std::move(body.value());
  spoken.synthesis.Audio = backend::AudioPieces();  // its blocks go back to their pool now
  spoken.audioBytes = 0;
  if (request.charge != nullptr) {
    // The file is held instead of the samples, and is smaller than they were.
    request.charge->release();
    request.charge->add(spoken.body->size());
  }
  return spoken;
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
  job.request.charge = &replyCharge;
  Cancellation cancel;
  server::ClientWatch watch = r.watch_client([&cancel] { cancel.cancel(); });
  const auto started = deps.now();
  const audio::Conversion conversion = job.plan.format.conversion;
  const backend::SynthesisRequest& request = job.request;
  auto result = co_await deps.workers->run<Result<Spoken>>([&deps, &request, conversion, &cancel]() {
    return speak(deps, request, conversion, cancel);
  });
  const Duration elapsed = deps.now() - started;
  watch.end();
  job.ticket.give_back();
  // A failure; for a client that has gone, the reply has nowhere to go, and the access log
  // shows its status. Audio with no room in the budget is the busy reply: nothing has been
  // sent, and the caller may try again.
  if (!result.ok()) {
    recordOutcome(deps, elapsed, &result.error(), job.clientIP);
    if (result.error().kind == ErrorKind::over_budget) {
      co_await busyReply(w);
    } else {
      co_await server::plain_text_error(w, "TTS synthesis failed", 500);
    }
    co_return;
  }
  const Spoken& spoken = result.value();
  std::vector<std::string_view> pieces;
  if (!spoken.head.empty()) pieces.emplace_back(spoken.head);
  if (spoken.body) pieces.emplace_back(*spoken.body);
  std::size_t audioLeft = spoken.audioBytes;
  for (const std::string_view piece : spoken.synthesis.Audio.views()) {
    if (audioLeft == 0) break;
    pieces.push_back(piece.substr(0, audioLeft));
    audioLeft -= pieces.back().size();
  }
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  // What a synthesis function that charges nothing gathered is counted all the same.
  const std::size_t held =
      spoken.synthesis.Audio.size() + spoken.head.size() + (spoken.body ? spoken.body->size() : 0);
  if (replyCharge.bytes() < held) replyCharge.add(held - replyCharge.bytes());
  w.header().set("Content-Type", job.plan.format.contentType);
  w.header().set("Content-Length", std::to_string(size));
  w.header().set("X-Request-Id", spoken.synthesis.ReqID);
  w.write_header(200);
  // All but a small tail first: a reply cut by its client while that goes out is recorded as
  // cut, and the outcome is recorded before the tail, so that a client that has the whole
  // reply finds it in /health. The same bytes go out either way.
  const std::vector<std::string_view> tail = splitTail(pieces, kReplyTail);
  if (Status written = co_await w.write_gathered(pieces); !written) {
    const Error failure = writeFailure(written.error());
    recordOutcome(deps, elapsed, &failure, job.clientIP);
    co_return;
  }
  recordOutcome(deps, elapsed, nullptr, job.clientIP);
  if (!tail.empty()) (void)co_await w.write_gathered(tail);
}

}  // namespace kestrova::speech
