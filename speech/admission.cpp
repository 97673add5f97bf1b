#include "speech/admission.h"

#include <cstdint>
#include <utility>

#include "common/memory_budget.h"
#include "observability/metrics/metrics.h"
#include "speech/auth.h"
#include "speech/client_ip.h"
#include "speech/client_key.h"
#include "speech/concurrency_gate.h"
#include "speech/rate_limiter.h"
#include "speech/shared_limits.h"

namespace kestrova::speech {

namespace {

// Less room than this in the reply budget, or in a client's share of it, gets the busy reply:
// about one block of audio, too little for a synthesis to get far.
constexpr std::size_t kLeastReplyRoom = 256 * 1024;

void decidedLocally(const SpeechDependencies& deps) {
  if (deps.metrics) deps.metrics->countLocalDecision();
}

server::Awaitable<std::optional<Refused>> admitRate(const SpeechDependencies& deps,
                                                    const std::string& rateKey) {
  if (deps.sharedWindow) {
    const SharedAnswer answer = co_await deps.sharedWindow->allow(rateKey);
    if (answer == SharedAnswer::refused) co_return Refused::rate_shared;
    if (answer == SharedAnswer::admitted) {
      (void)deps.rateLimiter->allow(rateKey);
      co_return std::nullopt;
    }
    decidedLocally(deps);
  }
  if (!deps.rateLimiter->allow(rateKey)) co_return Refused::rate_local;
  co_return std::nullopt;
}

}  // namespace

Caller callerOf(const config::Settings& settings, const server::Request& r) {
  Caller caller;
  caller.clientIP = getClientIP(r, settings.trustedProxies);
  // A caller key counts only once it has been accepted, which admitCaller checks first.
  const bool byKey = settings.fleet.rateByKey && !settings.apiKeys.empty();
  const bool labelled = settings.metricsPerKey && !settings.apiKeys.empty();
  // One digest of the key serves its rate window and its label.
  const std::string digest =
      byKey || labelled ? keyDigestHex(bearerToken(r.header("Authorization"))) : std::string();
  caller.rateKey = byKey ? keyRateWindowOf(digest) : caller.clientIP;
  if (labelled) caller.keyLabel = digest.substr(0, 8);
  return caller;
}

server::Awaitable<std::optional<Refused>> admitCaller(const SpeechDependencies& deps,
                                                      const config::Settings& settings,
                                                      const server::Request& r,
                                                      const Caller& caller) {
  if (settings.refuseEveryCaller || !validateAPIKey(r, settings.apiKeys)) co_return Refused::key;
  if (settings.configError) co_return Refused::configuration;
  if (const auto refusal = co_await admitRate(deps, caller.rateKey)) co_return refusal;
  // A client's pace must not hold a slot, so what slow clients hold is bounded in bytes
  // instead. A reply budget, or a client's share of it, that is about full refuses as well:
  // a synthesis could not get far in it, and one client that does not read cannot keep the
  // budget from the others.
  if ((deps.bodyBudget != nullptr && deps.bodyBudget->exhausted()) ||
      (deps.replyBudget != nullptr &&
       (deps.replyBudget->full(kLeastReplyRoom) ||
        deps.replyBudget->shareFull(caller.rateKey, kLeastReplyRoom)))) {
    co_return Refused::busy_memory;
  }
  co_return std::nullopt;
}

server::Awaitable<std::variant<OpenAITTSRequest, Refused>> readSpeechRequest(
    const SpeechDependencies& deps, const config::Settings& settings, server::Request& r) {
  std::optional<OpenAITTSRequest> request;
  {
    MemoryBudget::Charge bodyCharge =
        deps.bodyBudget != nullptr ? deps.bodyBudget->charge() : MemoryBudget::Charge{};
    auto body = co_await r.read_body(kMaxBodyBytes, &bodyCharge);
    if (!body.ok()) {
      if (body.error().kind == ErrorKind::too_large) co_return Refused::body_too_large;
      if (body.error().kind == ErrorKind::over_budget) co_return Refused::body_over_budget;
      co_return Refused::body_read;
    }
    auto decoded = decodeOpenAITTSRequest(body.value());
    if (!decoded.ok()) co_return Refused::invalid_json;
    // Voice objects name the operator's voices; without them one is as malformed as ever.
    if (decoded.value().voiceObject && settings.voices.empty()) co_return Refused::invalid_json;
    request.emplace(std::move(decoded.value()));
  }
  if (request->input.empty()) co_return Refused::input_empty;
  if (countCharacters(request->input) > kMaxInputCharacters) co_return Refused::input_too_long;
  if (!settings.instructions) {
    request->instructions.clear();
  } else if (!request->instructionsType.empty() && request->instructionsType != "string") {
    co_return Refused::instructions_type;
  } else if (countCharacters(request->instructions) > kMaxInstructionsCharacters) {
    co_return Refused::instructions_too_long;
  }
  co_return std::move(*request);
}

server::Awaitable<std::variant<Ticket, Refused>> takeTicket(const SpeechDependencies& deps) {
  Ticket ticket(deps.gate->tryAcquire());
  if (!ticket) co_return Refused::busy_local;
  if (deps.fleetGate) {
    std::uint64_t id = 0;
    const SharedAnswer answer = co_await deps.fleetGate->acquire(id);
    if (answer == SharedAnswer::refused) co_return Refused::busy_fleet;
    if (answer == SharedAnswer::admitted) {
      ticket.hold_lease(deps.fleetGate, id);
    } else {
      decidedLocally(deps);
    }
  }
  ticket.count_in_flight(deps.metrics);
  co_return std::move(ticket);
}

}  // namespace kestrova::speech
