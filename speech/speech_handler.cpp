#include "speech/speech_handler.h"

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/formats.h"
#include "audio/pcm_encoding.h"
#include "backend/synthesis.h"
#include "backend/uuid.h"
#include "backend/voices.h"
#include "common/cancellation.h"
#include "common/logger.h"
#include "common/memory_budget.h"
#include "observability/metrics/metrics.h"
#include "observability/stats.h"
#include "server/replies.h"
#include "speech/auth.h"
#include "speech/client_ip.h"
#include "speech/concurrency_gate.h"
#include "speech/openai_request.h"
#include "speech/rate_limiter.h"
#include "speech/shared_limits.h"
#include "speech/stream_reply.h"
#include "speech/ticket.h"
#include "speech/worker_pool.h"

namespace kestrova::speech {

namespace {

using observability::Refusal;

void refused(const SpeechDependencies& deps, Refusal cause) {
  if (deps.metrics) deps.metrics->count_refusal(cause);
}

void decidedLocally(const SpeechDependencies& deps) {
  if (deps.metrics) deps.metrics->count_local_decision();
}

// Whose window a request counts in: its caller key's, by digest, when asked for and keys are
// configured (the key has been accepted by then), else its client address's.
std::string rateKeyOf(const SpeechDependencies& deps, const server::Request& r,
                      const std::string& clientIP) {
  if (!deps.rateByKey || deps.apiKeys.empty()) return clientIP;
  return keyRateWindow(bearerToken(r.header("Authorization")));
}

// Stage 4: the shared window decides when there is one and it answers; the local window
// always records, so that it is warm when the shared one fails.
server::Awaitable<std::optional<Refusal>> admitRate(const SpeechDependencies& deps,
                                                    const std::string& rateKey) {
  if (deps.sharedWindow) {
    const SharedAnswer answer = co_await deps.sharedWindow->allow(rateKey);
    if (answer == SharedAnswer::refused) co_return Refusal::rate_shared;
    if (answer == SharedAnswer::admitted) {
      (void)deps.rateLimiter->Allow(rateKey);
      co_return std::nullopt;
    }
    decidedLocally(deps);
  }
  if (!deps.rateLimiter->Allow(rateKey)) co_return Refusal::rate_local;
  co_return std::nullopt;
}

// Less room than this in the reply budget, or in a client's share of it, gets the busy reply:
// about one block of audio, too little for a synthesis to get far.
constexpr std::size_t kLeastReplyRoom = 256 * 1024;

server::Awaitable<void> busyJSON(server::ResponseWriter& w) {
  co_await server::json_error(
      w, 503, "Server is busy, maximum concurrent requests reached. Please try again later.",
      "concurrency_limit_error", "max_concurrent_requests");
}

// The refusal of a request that finds every slot taken, or no memory left for it.
server::Awaitable<void> busyReply(server::ResponseWriter& w, const std::string& clientIP) {
  KLOG("警告: 已达到最大并发请求数限制，拒绝请求 - 客户端IP: %s", clientIP);
  co_await busyJSON(w);
}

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

// The most a stream holds of what its client has not taken, when the service gives it no
// reply budget to charge.
constexpr std::size_t kUnbudgetedStreamBytes = std::size_t{1} << 20;

// A streamed synthesis: what its worker reads and writes lives here, shared with the handler,
// so that nothing the worker touches can end before it does.
struct StreamJob {
  StreamJob(boost::asio::any_io_executor executor, ReplyChannel::Clock::time_point deadline,
            MemoryBudget* budget, const std::string& client, StreamFraming framing,
            bool wavHeader)
      : ownBudget(budget == nullptr ? std::make_unique<MemoryBudget>(kUnbudgetedStreamBytes)
                                    : nullptr),
        channel(std::make_shared<ReplyChannel>(
            std::move(executor), budget != nullptr ? budget->charge(client) : ownBudget->charge(),
            deadline, &cancel)),
        gathered(budget != nullptr ? budget->charge(client) : MemoryBudget::Charge{}),
        encoder(*channel, framing, wavHeader) {}

  Cancellation cancel;
  // What the stream may hold when the service gives it no reply budget.
  std::unique_ptr<MemoryBudget> ownBudget;
  std::shared_ptr<ReplyChannel> channel;
  // The audio that a FLAC stream gathers before its one piece.
  MemoryBudget::Charge gathered;
  ReplyEncoder encoder;
  std::string text;
  std::string speaker;
  std::string requestId;
  double speed = 1.0;
  std::string_view format;  // a literal of audio/formats or of the handler
  audio::Conversion conversion = audio::Conversion::kNone;
  // Given back by the worker as soon as the vendor exchange is over, whatever the client's
  // pace: the pieces the client has not taken are held in the channel, not in a slot.
  Ticket ticket;
  // Set by the worker before it finishes the channel.
  std::optional<Result<backend::SynthesisResult>> result;
};

// On the worker. FLAC needs the whole audio before its first byte, so it goes out as one
// piece once the synthesis is over; every other format goes out as the vendor sends it.
void runStream(const SpeechDependencies& deps, StreamJob& job) {
  const bool whole = job.conversion == audio::Conversion::kFlac;
  backend::SynthesisRequest request;
  request.text = job.text;
  request.speed = job.speed;
  request.speaker = job.speaker;
  request.format = job.format;
  request.sink = whole ? nullptr : &job.encoder;
  request.requestId = job.requestId;
  request.charge = whole ? &job.gathered : nullptr;
  Result<backend::SynthesisResult> result = deps.synthesize(request, job.cancel);
  if (whole && result.ok()) {
    Result<std::string> body = audio::pcmToFlac(result.value().Audio.joined(), audio::kSampleRate);
    result.value().Audio = backend::AudioPieces();
    job.gathered.release();
    if (!body.ok()) {
      KLOG("audio conversion failed: %v", body.error());
      result = body.error();
    } else if (Status pushed = job.encoder.deliver(std::move(body.value())); !pushed) {
      result = pushed.error();
    }
  }
  job.result.emplace(std::move(result));
}

// The outcome of a synthesis and of its reply, whole or streamed: the log line of a client
// that went away or read too slowly, the metrics and the statistics. `failure` is null for a
// success.
void recordOutcome(const SpeechDependencies& deps, Duration elapsed, const Error* failure,
                   const std::string& clientIP) {
  if (failure != nullptr && failure->kind == ErrorKind::cancelled) {
    KLOG("警告: 客户端已关闭连接，合成已取消 - 客户端IP: %s", clientIP);
  } else if (failure != nullptr && failure->kind == ErrorKind::too_slow) {
    KLOG("警告: 客户端读取过慢，回复已中断 - 客户端IP: %s", clientIP);
  }
  if (deps.metrics) {
    deps.metrics->observe_synthesis(elapsed);
    if (failure != nullptr) deps.metrics->count_failure(observability::failure_cause(*failure));
  }
  deps.stats->addRequestStats(failure == nullptr, elapsed,
                              failure == nullptr ? std::string_view{}
                                                 : std::string_view(failure->message));
}

// A reply write that failed, as the cause of a cut reply: a client too slow for the write
// limits, or one that has gone.
Error writeFailure(const Error& written) {
  if (written.kind == ErrorKind::too_slow) return written;
  return make_error("reply cut: the client closed the connection (" + written.message + ")",
                    ErrorKind::cancelled);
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

// What a streamed reply is: its format, its framing and the client it is charged to.
struct StreamShape {
  const audio::FormatChoice& format;
  bool events = false;
  const std::string& clientIP;
  const std::string& budgetKey;  // the client's share of the reply budget
};

// A streamed reply. Its head goes out with the first piece, so a refusal or a failure before
// it is the same reply as without streaming. The ticket goes back when the vendor exchange
// ends; the outcome is recorded once the reply has ended, since a stream can still be cut
// after the vendor is done.
server::Awaitable<void> streamReply(const SpeechDependencies& deps, server::ResponseWriter& w,
                                    server::Request& r,
                                    const backend::SynthesisRequest& synthesisRequest,
                                    const StreamShape& shape, Ticket ticket) {
  const audio::FormatChoice& audioFormat = shape.format;
  const bool events = shape.events;
  // A WAV header of the service's own, the vendor asked for PCM: its streamed WAV would repeat
  // its header in every record.
  const bool wavHeader =
      !deps.responseFormats || audioFormat.conversion == audio::Conversion::kWav;
  Result<std::string> requestId = backend::newUUIDv4();
  if (!requestId.ok()) {
    KLOG("request id failed: %v", requestId.error());
    co_await server::plain_text_error(w, "TTS synthesis failed", 500);
    co_return;
  }
  const auto started = deps.now();
  auto job = std::make_shared<StreamJob>(
      co_await boost::asio::this_coro::executor,
      ReplyChannel::Clock::now() + std::chrono::ceil<ReplyChannel::Clock::duration>(deps.streamLimit),
      deps.replyBudget, shape.budgetKey, events ? StreamFraming::kEvents : StreamFraming::kAudio,
      wavHeader);
  job->text = std::string(synthesisRequest.text);
  job->speaker = std::string(synthesisRequest.speaker);
  job->speed = synthesisRequest.speed;
  job->format = wavHeader ? std::string_view("pcm") : audioFormat.vendor;
  job->conversion = audioFormat.conversion;
  job->requestId = std::move(requestId.value());
  job->ticket = std::move(ticket);
  deps.workers->submit([&deps, job] {
    // A throwing synthesis is a failed one, and the stream must still end.
    try {
      runStream(deps, *job);
    } catch (const std::exception& e) {
      KLOG("synthesis job failed with an exception: %s", e.what());
      job->result.emplace(make_error(std::string("synthesis job failed with an exception: ") + e.what()));
    } catch (...) {
      KLOG("synthesis job failed with an exception: %s", "unknown exception");
      job->result.emplace(make_error("synthesis job failed with an exception: unknown exception"));
    }
    job->ticket.give_back();
    job->channel->finish();
  });

  // The pieces, as they come; a client that leaves, seen while waiting or on a failed write,
  // cancels the vendor transfer, and the worker's end is still awaited.
  bool headSent = false;
  std::optional<Error> cut;  // the reply could not be written to its end
  bool timedOut = false;
  const auto leave = [job] {
    job->cancel.cancel();
    job->channel->close();
  };
  // Each pass takes a batch or the end; the channel's deadline bounds the waits.
  for (;;) {
    std::optional<server::ClientWatch> watch;
    if (!cut) watch.emplace(r.watch_client(leave));
    ReplyChannel::Batch batch = co_await job->channel->next();
    watch.reset();
    if (!batch.pieces.empty() && !cut) {
      if (!headSent) {
        headSent = true;
        if (events) {
          w.header().set("Content-Type", "text/event-stream");
          w.header().set("Cache-Control", "no-cache");
        } else {
          w.header().set("Content-Type", audioFormat.contentType);
        }
        w.header().set("X-Accel-Buffering", "no");
        w.header().set("X-Request-Id", job->requestId);
        w.write_header(200);
      }
      std::vector<std::string_view> views(batch.pieces.begin(), batch.pieces.end());
      if (Status written = co_await w.write_chunk(views); !written) {
        cut = writeFailure(written.error());
        leave();
      }
    }
    job->channel->release(batch.bytes);
    for (std::string& piece : batch.pieces) job->channel->recycle(std::move(piece));
    if (batch.timed_out) {
      timedOut = true;
      leave();
    }
    if (batch.ended) break;
  }
  // The worker may still be running only when the channel's deadline passed; it has been
  // told to stop, and owns what it uses.
  const bool synthesized = !timedOut && job->result && job->result->ok();
  const auto record = [&](const Error* failure) {
    recordOutcome(deps, deps.now() - started, failure, shape.clientIP);
  };
  if (cut) {
    record(&*cut);
    co_return;
  }
  if (!synthesized) {
    const Error failure = !timedOut && job->result
                              ? job->result->error()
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
    w.header().set("Content-Type", events ? std::string_view("text/event-stream")
                                          : audioFormat.contentType);
    w.header().set("X-Request-Id", job->requestId);
    w.write_header(200);
  }
  // Every piece of audio has gone to the socket: recorded before the end goes out, so that a
  // client that has the whole stream finds it in /health.
  record(nullptr);
  Status ended;
  if (events) {
    // The vendor counts the words of the text; it counts no audio tokens.
    const auto& usage = job->result->value().Streamed.usage;
    const std::string done = doneEvent(usage ? usage->TextWords : 0, 0);
    const std::string_view piece = done;
    ended = co_await w.write_chunk(std::span(&piece, 1));
  } else if (!headSent) {
    ended = co_await w.write_chunk({});
  }
  if (ended) (void)co_await w.end_chunks();
}

}  // namespace

server::Awaitable<void> openaiTTSHandler(const SpeechDependencies& deps, server::ResponseWriter& w,
                                         server::Request& r) {
  // 1. Method.
  if (r.method() != "POST") {
    co_await server::plain_text_error(w, "Method not allowed", 405);
    co_return;
  }
  // 2. Caller key.
  if (!validateAPIKey(r, deps.apiKeys)) {
    refused(deps, Refusal::key);
    co_await invalidKeyReply(w);
    co_return;
  }
  // 3. Configuration.
  if (deps.configError) {
    refused(deps, Refusal::configuration);
    co_await server::json_error(
        w, 503,
        format("TTS service configuration error: %v. Please check environment variables and "
               "restart the service.",
               *deps.configError),
        "configuration_error", "service_unavailable");
    co_return;
  }
  // 4. Rate limit; the refusal line names the client address whichever window refused.
  const std::string clientIP = getClientIP(r, deps.trustedProxies);
  const std::string rateKey = rateKeyOf(deps, r, clientIP);
  if (const auto refusal = co_await admitRate(deps, rateKey)) {
    refused(deps, *refusal);
    KLOG("警告: 已超过IP速率限制，拒绝请求 - 客户端IP: %s", clientIP);
    co_await server::json_error(w, 429, "Rate limit exceeded. Please try again later.",
                                "rate_limit_error", "rate_limit_exceeded");
    co_return;
  }
  // 5. Memory: a client's pace must not hold a slot, so what slow clients hold is bounded in
  //    bytes instead; past either budget new requests get the busy reply.
  //    A reply budget, or a client's share of it, that is about full refuses as well: a
  //    synthesis could not get far in it, and one client that does not read cannot keep
  //    the budget from the others.
  if ((deps.bodyBudget != nullptr && deps.bodyBudget->exhausted()) ||
      (deps.replyBudget != nullptr &&
       (deps.replyBudget->full(kLeastReplyRoom) ||
        deps.replyBudget->shareFull(rateKey, kLeastReplyRoom)))) {
    refused(deps, Refusal::busy_memory);
    co_await busyReply(w, clientIP);
    co_return;
  }
  // 6. Body, charged to the body budget while it is held.
  std::optional<OpenAITTSRequest> decodedRequest;
  {
    MemoryBudget::Charge bodyCharge =
        deps.bodyBudget != nullptr ? deps.bodyBudget->charge() : MemoryBudget::Charge{};
    auto body = co_await r.read_body(kMaxBodyBytes, &bodyCharge);
    if (!body.ok()) {
      if (body.error().kind == ErrorKind::too_large) {
        refused(deps, Refusal::too_large);
        co_await server::plain_text_error(w, "Request body too large", 413);
      } else if (body.error().kind == ErrorKind::over_budget) {
        refused(deps, Refusal::busy_memory);
        co_await busyReply(w, clientIP);
      } else {
        refused(deps, Refusal::body_read);
        co_await server::plain_text_error(w, "Failed to read request body", 400);
      }
      co_return;
    }
    // 7. Decoding.
    auto decoded = decodeOpenAITTSRequest(body.value());
    if (!decoded.ok()) {
      refused(deps, Refusal::invalid_json);
      co_await server::plain_text_error(w, "Invalid JSON", 400);
      co_return;
    }
    decodedRequest.emplace(std::move(decoded.value()));
  }
  OpenAITTSRequest& request = *decodedRequest;
  // 8. Input.
  if (request.Input.empty()) {
    refused(deps, Refusal::input);
    co_await server::plain_text_error(w, "Input text is required", 400);
    co_return;
  }
  if (countCharacters(request.Input) > kMaxInputCharacters) {
    refused(deps, Refusal::input);
    co_await server::plain_text_error(
        w, format("Input text too long (max %d characters)", kMaxInputCharacters), 400);
    co_return;
  }
  // 8b. Format, when callers may choose one; the vendor is not called for one it cannot make.
  audio::FormatChoice audioFormat{"wav", "wav", "audio/wav", audio::Conversion::kNone};
  if (deps.responseFormats) {
    const auto chosen = audio::chooseFormat(request.ResponseFormat);
    if (!chosen) {
      refused(deps, Refusal::input);
      co_await server::json_error(w, 400,
                                  format("Invalid response_format '%s'. Supported formats: %s.",
                                         request.ResponseFormat, audio::kSupportedFormats),
                                  "invalid_request_error", "unsupported_response_format");
      co_return;
    }
    audioFormat = *chosen;
  }
  // 8c. Streaming: events when the caller asks for them, chunked audio when the operator
  //     does. An HTTP/1.0 caller cannot read a chunked reply: its events end with the
  //     connection (they tell their own end), its audio is the whole body.
  const bool events = request.StreamFormat == "sse";
  if (!events && !request.StreamFormat.empty() && request.StreamFormat != "audio") {
    refused(deps, Refusal::input);
    co_await server::json_error(
        w, 400,
        format("Invalid stream_format '%s'. Supported stream formats: audio, sse.",
               request.StreamFormat),
        "invalid_request_error", "unsupported_stream_format");
    co_return;
  }
  const bool streamed =
      ((events || deps.streamAudio) && w.can_stream()) || (events && w.stream_until_close());
  // 9. Speed and voice: only a voice the operator named reaches its speaker.
  const double speed = normalizeSpeed(request.Speed);
  const backend::Voice* voice = backend::findVoice(deps.voices, request.Voice);
  const backend::SynthesisRequest synthesisRequest{
      request.Input, speed,
      voice != nullptr ? std::string_view(voice->speaker) : std::string_view{}, audioFormat.vendor,
      nullptr, {}};
  // 10. Concurrency gate, just before the synthesis it stands for: a ticket of a slot and,
  //     with a fleet cap, a lease of it (the refusal is the same reply), given back when the
  //     vendor exchange ends, however it ends.
  Ticket ticket(deps.gate->tryAcquire());
  if (!ticket) {
    refused(deps, Refusal::busy_local);
    co_await busyReply(w, clientIP);
    co_return;
  }
  if (deps.fleetGate) {
    std::uint64_t id = 0;
    const SharedAnswer answer = co_await deps.fleetGate->acquire(id);
    if (answer == SharedAnswer::admitted) {
      ticket.hold_lease(deps.fleetGate, id);
    } else if (answer == SharedAnswer::refused) {
      refused(deps, Refusal::busy_fleet);
      KLOG("警告: 已达到集群并发上限 %d，拒绝请求 - 客户端IP: %s", deps.fleetGate->cap(), clientIP);
      co_await busyJSON(w);
      co_return;
    } else {
      decidedLocally(deps);
    }
  }
  ticket.count_in_flight(deps.metrics);
  if (streamed) {
    co_await streamReply(deps, w, r, synthesisRequest,
                         StreamShape{audioFormat, events, clientIP, rateKey}, std::move(ticket));
    co_return;
  }
  // 11. Synthesis, on a worker: it blocks for the whole vendor exchange. A client that closes
  //     its connection meanwhile cancels it, so that nobody pays for speech nobody will hear.
  //     The audio is charged to the reply budget as it grows, and stays charged until it has
  //     been written.
  MemoryBudget::Charge replyCharge =
      deps.replyBudget != nullptr ? deps.replyBudget->charge(rateKey) : MemoryBudget::Charge{};
  backend::SynthesisRequest charged = synthesisRequest;
  charged.charge = &replyCharge;
  Cancellation cancel;
  server::ClientWatch watch = r.watch_client([&cancel] { cancel.cancel(); });
  const auto started = deps.now();
  const audio::Conversion conversion = audioFormat.conversion;
  auto result = co_await deps.workers->run<Result<Spoken>>([&deps, &charged, conversion, &cancel]() {
    return speak(deps, charged, conversion, cancel);
  });
  const Duration elapsed = deps.now() - started;
  watch.end();
  ticket.give_back();
  // 12. Failure; for a client that has gone, the reply has nowhere to go, and the access log
  //     shows its status. Audio with no room in the budget is the busy reply: nothing has
  //     been sent, and the caller may try again.
  if (!result.ok()) {
    recordOutcome(deps, elapsed, &result.error(), clientIP);
    if (result.error().kind == ErrorKind::over_budget) {
      co_await busyJSON(w);
    } else {
      co_await server::plain_text_error(w, "TTS synthesis failed", 500);
    }
    co_return;
  }
  // 13. The audio; the outcome is recorded once it is written, or cut.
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
  w.header().set("Content-Type", audioFormat.contentType);
  w.header().set("Content-Length", std::to_string(size));
  w.header().set("X-Request-Id", spoken.synthesis.ReqID);
  w.write_header(200);
  // All but a small tail first: a reply cut by its client while that goes out is recorded as
  // cut, and the outcome is recorded before the tail, so that a client that has the whole
  // reply finds it in /health. The same bytes go out either way.
  const std::vector<std::string_view> tail = splitTail(pieces, kReplyTail);
  if (Status written = co_await w.write_gathered(pieces); !written) {
    const Error failure = writeFailure(written.error());
    recordOutcome(deps, elapsed, &failure, clientIP);
    co_return;
  }
  recordOutcome(deps, elapsed, nullptr, clientIP);
  if (!tail.empty()) (void)co_await w.write_gathered(tail);
}

}  // namespace kestrova::speech
