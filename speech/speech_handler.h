// The handler of POST /v1/audio/speech: admission (method, caller key, configuration, rate
// limit, memory budgets), body and input checks, the concurrency gate, the vendor synthesis
// on a worker thread, the outcome record, and the audio reply. Runs on the request's connection
// task.
//
// It reaches nothing process-wide: everything it uses comes in SpeechDependencies, made once
// at start-up (tts_server) and shared, unchanged, by every request. A test builds one with its
// own clock, limiter, gate and synthesis function and drives the handler without a socket.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/buffer_pool.h"
#include "backend/engine.h"
#include "backend/voices.h"
#include "common/cancellation.h"
#include "common/duration.h"
#include "common/memory_budget.h"
#include "common/result.h"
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

  // Start-up settings: the configuration error (speech is refused while there is one), the
  // accepted bearer keys (none: every caller) and the peers whose forwarding headers count.
  std::optional<Error> configError;
  std::vector<std::string> apiKeys;
  std::vector<boost::asio::ip::address> trustedProxies;
  // With caller keys: one rate window per accepted key (kept as its digest) instead of per
  // client address. Without keys it changes nothing.
  bool rateByKey = false;
  // The voices a request may name (KESTROVA_VOICES); any other voice, or none, gets the
  // configured speaker.
  std::vector<backend::Voice> voices;
  // KESTROVA_RESPONSE_FORMATS: "response_format" chooses the audio (audio/formats.h); off,
  // every reply is the vendor's WAV.
  bool responseFormats = false;
  // KESTROVA_STREAM_AUDIO: every reply to an HTTP/1.1 caller is chunked, its head sent with the
  // first piece of audio. A request with "stream_format":"sse" is streamed either way.
  bool streamAudio = false;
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

}  // namespace kestrova::speech
