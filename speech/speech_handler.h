// The handler of POST /v1/audio/speech: admission (method, caller key, configuration, rate
// limit, concurrency gate), body and input checks, the vendor synthesis on a worker thread,
// the outcome record, and the WAV reply. Runs on the request's connection task.
#pragma once

#include "server/http_types.h"

namespace kestrova::speech {

inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr std::size_t kMaxInputCharacters = 5000;

server::Awaitable<void> openaiTTSHandler(server::ResponseWriter& w, server::Request& r);

// Starts the workers that run syntheses; called once during start-up.
void startSynthesisWorkers();

}  // namespace kestrova::speech
