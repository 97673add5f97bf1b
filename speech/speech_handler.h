// The handler of POST /v1/audio/speech: admission (method, caller key, configuration, rate
// limit, memory budgets), body and input checks, the concurrency gate, the vendor synthesis
// on a worker thread, the outcome record, and the audio reply. Runs on the request's connection
// task.
//
// It reaches nothing process-wide: everything it uses comes in SpeechDependencies, made once
// by the service and shared, unchanged, by every request; the settings in it are a live
// snapshot (config/live_settings.h), taken once per request. A test builds one with its own
// clock, limiter, gate, settings and engine and drives the handler without a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/buffer_pool.h"
#include "backend/engine.h"
#include "common/cancellation.h"
#include "common/duration.h"
#include "common/memory_budget.h"
#include "common/result.h"
#include "config/live_settings.h"
#include "server/http_types.h"

namespace kestrova::observability {
class Metrics;
class Stats;
}  // namespace kestrova::observability

namespace kestrova::speech {

class ConcurrencyGate;
class FleetGate;
class RateLimiter;
class SharedRateWindow;
class WorkerPool;

inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr std::size_t kMaxInputCharacters = 5000;

struct SpeechDependencies {
  using Clock = std::chrono::steady_clock;

  // The settings, of which each request takes one snapshot and keeps it to its end: the
  // configuration error (speech is refused while there is one), the accepted bearer keys
  // (none: every caller), the peers whose forwarding headers count, the key rate windows
  // (fleet.rateByKey), the voices a request may name (any other, or none, gets the configured
  // speaker), "response_format" choosing the audio (responseFormats), every reply to an
  // HTTP/1.1 caller chunked (streamAudio), and the vendor's settings its synthesis runs with.
  // Never null.
  const config::LiveSettings* settings = nullptr;
  // How long a streamed reply may wait for the worker or the client before it is given up:
  // beyond the vendor's own deadline, which ends the worker's side first.
  Duration streamLimit = std::chrono::seconds(35);
  // Shared objects, never null, outliving every request; each is safe from any thread.
  RateLimiter* rateLimiter = nullptr;
  ConcurrencyGate* gate = nullptr;
  WorkerPool* workers = nullptr;
  observability::Stats* stats = nullptr;
  // Optional: the figures for /metrics, and the limits shared with other instances (each
  // asked first; when it cannot answer in time, the local limiter and gate decide alone).
  observability::Metrics* metrics = nullptr;
  SharedRateWindow* sharedWindow = nullptr;
  FleetGate* fleetGate = nullptr;
  // Optional: the bytes that request bodies being read, and replies being written, may hold
  // across all connections; past either, new requests get the busy reply.
  MemoryBudget* bodyBudget = nullptr;
  MemoryBudget* replyBudget = nullptr;
  // Runs each synthesis (backend/engine.h); it blocks, so it runs on one of `workers`. Never
  // null.
  backend::SpeechEngine* engine = nullptr;
  // The blocks a whole reply gathers its audio into. Never null.
  backend::BufferPool* audioBlocks = nullptr;
  // Times the synthesis for the statistics.
  std::function<Clock::time_point()> now = &Clock::now;
};

server::Awaitable<void> openaiTTSHandler(const SpeechDependencies& deps, server::ResponseWriter& w,
                                         server::Request& r);

// The same request, admitted the same way, answered with one JSON object: the audio in base64
// beside the times of its words and sentences (speech/captions.h). Served with
// KESTROVA_CAPTIONS only.
server::Awaitable<void> captionedSpeechHandler(const SpeechDependencies& deps,
                                               server::ResponseWriter& w, server::Request& r);

}  // namespace kestrova::speech
