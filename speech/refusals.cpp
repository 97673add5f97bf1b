#include "speech/refusals.h"

#include <optional>

#include "audio/formats.h"
#include "common/logger.h"
#include "common/text_format.h"
#include "observability/metrics/metrics.h"
#include "server/replies.h"
#include "speech/auth.h"
#include "speech/speech_handler.h"

namespace kestrova::speech {

namespace {

using observability::Refusal;

std::optional<Refusal> metricCause(Refused why) {
  switch (why) {
    case Refused::method:
      return std::nullopt;
    case Refused::key:
      return Refusal::key;
    case Refused::configuration:
      return Refusal::configuration;
    case Refused::rate_local:
      return Refusal::rate_local;
    case Refused::rate_shared:
      return Refusal::rate_shared;
    case Refused::busy_memory:
    case Refused::body_over_budget:
      return Refusal::busy_memory;
    case Refused::body_too_large:
      return Refusal::too_large;
    case Refused::body_read:
      return Refusal::body_read;
    case Refused::invalid_json:
      return Refusal::invalid_json;
    case Refused::input_empty:
    case Refused::input_too_long:
    case Refused::response_format:
    case Refused::stream_format:
      return Refusal::input;
    case Refused::busy_local:
      return Refusal::busy_local;
    case Refused::busy_fleet:
      return Refusal::busy_fleet;
  }
  return std::nullopt;
}

}  // namespace

server::Awaitable<void> busyReply(server::ResponseWriter& w) {
  co_await server::json_error(
      w, 503, "Server is busy, maximum concurrent requests reached. Please try again later.",
      "concurrency_limit_error", "max_concurrent_requests");
}

server::Awaitable<void> refuse(observability::Metrics* metrics, server::ResponseWriter& w,
                               Refused why, const RefusalDetail& detail) {
  if (const auto cause = metricCause(why); cause && metrics != nullptr) {
    metrics->countRefusal(*cause);
  }
  switch (why) {
    case Refused::method:
      co_await server::plain_text_error(w, "Method not allowed", 405);
      co_return;
    case Refused::key:
      co_await invalidKeyReply(w);
      co_return;
    case Refused::configuration:
      co_await server::json_error(
          w, 503,
          format("TTS service configuration error: %s. Please check environment variables and "
                 "restart the service.",
                 detail.value),
          "configuration_error", "service_unavailable");
      co_return;
    case Refused::rate_local:
    case Refused::rate_shared:
      KLOG("警告: 已超过IP速率限制，拒绝请求 - 客户端IP: %s", detail.clientIP);
      co_await server::json_error(w, 429, "Rate limit exceeded. Please try again later.",
                                  "rate_limit_error", "rate_limit_exceeded");
      co_return;
    case Refused::busy_memory:
    case Refused::body_over_budget:
    case Refused::busy_local:
      KLOG("警告: 已达到最大并发请求数限制，拒绝请求 - 客户端IP: %s", detail.clientIP);
      co_await busyReply(w);
      co_return;
    case Refused::busy_fleet:
      KLOG("警告: 已达到集群并发上限 %d，拒绝请求 - 客户端IP: %s", detail.fleetCap, detail.clientIP);
      co_await busyReply(w);
      co_return;
    case Refused::body_too_large:
      co_await server::plain_text_error(w, "Request body too large", 413);
      co_return;
    case Refused::body_read:
      co_await server::plain_text_error(w, "Failed to read request body", 400);
      co_return;
    case Refused::invalid_json:
      co_await server::plain_text_error(w, "Invalid JSON", 400);
      co_return;
    case Refused::input_empty:
      co_await server::plain_text_error(w, "Input text is required", 400);
      co_return;
    case Refused::input_too_long:
      co_await server::plain_text_error(
          w, format("Input text too long (max %d characters)", kMaxInputCharacters), 400);
      co_return;
    case Refused::response_format:
      co_await server::json_error(w, 400,
                                  format("Invalid response_format '%s'. Supported formats: %s.",
                                         detail.value, audio::kSupportedFormats),
                                  "invalid_request_error", "unsupported_response_format");
      co_return;
    case Refused::stream_format:
      co_await server::json_error(
          w, 400,
          format("Invalid stream_format '%s'. Supported stream formats: audio, sse.", detail.value),
          "invalid_request_error", "unsupported_stream_format");
      co_return;
  }
}

}  // namespace kestrova::speech
