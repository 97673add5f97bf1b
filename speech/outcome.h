// The record of a synthesis and its reply, whole or streamed, once it is known how it went:
// the log line of a client that went away or read too slowly, the metrics and the statistics.
#pragma once

#include <string>

#include "backend/synthesis_sink.h"
#include "common/duration.h"
#include "common/result.h"
#include "speech/speech_handler.h"

namespace kestrova::speech {

// `failure` is null for a success.
void recordOutcome(const SpeechDependencies& deps, Duration elapsed, const Error* failure,
                   std::string_view requestId,
                   const std::string& clientIP);

// The vendor's billed words of a synthesis that ended well, when it reported them; any thread.
void countBilledWords(const SpeechDependencies& deps, std::string_view keyLabel,
                      const backend::SynthesisSummary& summary);

// A reply write that failed, as the cause of a cut reply: a client too slow for the write
// limits (kind too_slow), or one that has gone (kind cancelled).
Error writeFailure(const Error& written);

}  // namespace kestrova::speech
