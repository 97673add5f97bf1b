#include "speech/speech_handler.h"

#include <chrono>

#include "backend/synthesis.h"
#include "common/logger.h"
#include "observability/stats.h"
#include "server/replies.h"
#include "speech/auth.h"
#include "speech/client_ip.h"
#include "speech/concurrency_gate.h"
#include "speech/openai_request.h"
#include "speech/rate_limiter.h"
#include "speech/worker_pool.h"

namespace kestrova::speech {

server::Awaitable<void> openaiTTSHandler(const SpeechDependencies& deps, server::ResponseWriter& w,
                                         server::Request& r) {
  // 1. Method.
  if (r.method() != "POST") {
    co_await server::plain_text_error(w, "Method not allowed", 405);
    co_return;
  }
  // 2. Caller key.
  if (!validateAPIKey(r, deps.apiKeys)) {
    co_await server::json_error(w, 401, "Invalid API key provided.", "invalid_request_error",
                                "invalid_api_key");
    co_return;
  }
  // 3. Configuration.
  if (deps.configError) {
    co_await server::json_error(
        w, 503,
        format("TTS service configuration error: %v. Please check environment variables and "
               "restart the service.",
               *deps.configError),
        "configuration_error", "service_unavailable");
    co_return;
  }
  // 4. Rate limit.
  const std::string clientIP = getClientIP(r, deps.trustedProxies);
  if (!deps.rateLimiter->Allow(clientIP)) {
    KLOG("警告: 已超过IP速率限制，拒绝请求 - 客户端IP: %s", clientIP);
    co_await server::json_error(w, 429, "Rate limit exceeded. Please try again later.",
                                "rate_limit_error", "rate_limit_exceeded");
    co_return;
  }
  // 5. Concurrency gate; the slot goes back when this coroutine ends, however it ends.
  const ConcurrencyGate::Slot slot = deps.gate->tryAcquire();
  if (!slot) {
    KLOG("警告: 已达到最大并发请求数限制，拒绝请求 - 客户端IP: %s", clientIP);
    co_await server::json_error(
        w, 503, "Server is busy, maximum concurrent requests reached. Please try again later.",
        "concurrency_limit_error", "max_concurrent_requests");
    co_return;
  }
  // 6. Body.
  auto body = co_await r.read_body(kMaxBodyBytes);
  if (!body.ok()) {
    if (body.error().kind == ErrorKind::too_large) {
      co_await server::plain_text_error(w, "Request body too large", 413);
    } else {
      co_await server::plain_text_error(w, "Failed to read request body", 400);
    }
    co_return;
  }
  // 7. Decoding.
  auto decoded = decodeOpenAITTSRequest(body.value());
  if (!decoded.ok()) {
    co_await server::plain_text_error(w, "Invalid JSON", 400);
    co_return;
  }
  OpenAITTSRequest& request = decoded.value();
  // 8. Input.
  if (request.Input.empty()) {
    co_await server::plain_text_error(w, "Input text is required", 400);
    co_return;
  }
  if (countCharacters(request.Input) > kMaxInputCharacters) {
    co_await server::plain_text_error(
        w, format("Input text too long (max %d characters)", kMaxInputCharacters), 400);
    co_return;
  }
  // 9. Speed.
  const double speed = normalizeSpeed(request.Speed);
  // 10. Synthesis, on a worker: it blocks for the whole vendor exchange.
  const auto started = deps.now();
  auto result = co_await deps.workers->run<Result<backend::SynthesisResult>>(
      [&deps, &request, speed]() { return deps.synthesize(request.Input, speed); });
  const Duration elapsed = deps.now() - started;
  // 11. Outcome, before any reply.
  deps.stats->addRequestStats(
      result.ok(), elapsed,
      result.ok() ? std::string_view{} : std::string_view(result.error().message));
  // 12. Failure.
  if (!result.ok()) {
    co_await server::plain_text_error(w, "TTS synthesis failed", 500);
    co_return;
  }
  // 13. The audio.
  const backend::SynthesisResult& audio = result.value();
  w.header().set("Content-Type", "audio/wav");
  w.header().set("Content-Length", std::to_string(audio.AudioData.size()));
  w.header().set("X-Request-Id", audio.ReqID);
  w.write_header(200);
  // A client that has gone, or a write limit that has passed, ends the exchange; the outcome
  // stays recorded as a success.
  (void)co_await w.write(audio.AudioData);
}

}  // namespace kestrova::speech
