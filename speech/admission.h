// The admission of a speech request, in the order its checks run: the caller key, the
// configuration, the rate limit and the memory budgets before the body; then the body, its
// decoding and its input; and, just before the synthesis it stands for, the ticket (a slot
// and, with a fleet cap, a lease). Each step answers with what it admits or with the refusal
// of speech/refusals.h. Run on the request's task.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "config/settings.h"
#include "server/http_types.h"
#include "speech/openai_request.h"
#include "speech/refusals.h"
#include "speech/speech_handler.h"
#include "speech/ticket.h"

namespace kestrova::speech {

// Who a request is for: the client address that its log lines name, and the key of its rate
// window and of its share of the reply budget (its caller key's digest, with the setting, or
// the address).
struct Caller {
  std::string clientIP;
  std::string rateKey;
  // The label of its billed words: the first 8 hex digits of its key's SHA-256, with
  // KESTROVA_METRICS_PER_KEY while caller keys are configured; empty otherwise.
  std::string keyLabel;
};

Caller callerOf(const config::Settings& settings, const server::Request& r);

// The checks before the body: caller key, configuration, rate limit (the shared window when
// there is one and it answers; the local window always records, so that it is warm when the
// shared one fails) and memory.
server::Awaitable<std::optional<Refused>> admitCaller(const SpeechDependencies& deps,
                                                      const config::Settings& settings,
                                                      const server::Request& r,
                                                      const Caller& caller);

// The body, charged to the body budget while it is read and decoded, and its input checked;
// its instructions too with KESTROVA_INSTRUCTIONS, and dropped without it.
server::Awaitable<std::variant<OpenAITTSRequest, Refused>> readSpeechRequest(
    const SpeechDependencies& deps, const config::Settings& settings, server::Request& r);

// A ticket holding a slot (and a fleet lease, when the fleet gate answers), counted in flight.
server::Awaitable<std::variant<Ticket, Refused>> takeTicket(const SpeechDependencies& deps);

}  // namespace kestrova::speech
