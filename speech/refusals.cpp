/*
 * Holds one table row per refusal and the code that carries a row out. refuse() finds the row by
 * using the enum value as an index, counts its cause, logs its line and then writes the reply in
 * the row's shape. A compile-time check ties the order of the table to the order of the enum, so
 * adding a refusal means changing both at the same place.
 */
#include "speech/refusals.h"

#include <iterator>
#include <optional>
#include <string>

#include "audio/formats.h"
#include "common/logger.h"
#include "common/text_format.h"
#include "observability/metrics/metrics.h"
#include "server/replies.h"
#include "speech/auth.h"
#include "speech/captions.h"
#include "speech/openai_request.h"
#include "speech/speech_handler.h"

namespace kestrova::speech {

// Not in an anonymous namespace: coroutine frames hold its rows, which GCC then warns of.
namespace catalogue {

using observability::Refusal;

// How a refusal's body is written.
enum class Shape {
  plain,  // text/plain, the message and a line feed
  json,   // OpenAI's error object
  // The body comes from invalidKeyReply, so such a row leaves its message null and its type and
  // code empty.
  key,    // the 401 of a caller without an accepted key
};

using Text = std::string (*)(const RefusalDetail&);

// One row of the catalogue.
struct Row {
  // Equals the row's index in kCatalogue; the lookup relies on it.
  Refused why;
  std::optional<Refusal> cause;  // the metric cause; none: not counted
  int status;
  Shape shape;
  // Called for the plain and json shapes without a null test, so rows of those shapes must set it.
  Text message;
  const char* type;  // of a JSON body
  const char* code;
  Text logLine;  // none: no line
};

// The client address goes into the log line only; the caller gets busyMessage.
std::string busyLine(const RefusalDetail& d) {
  return format("警告: 已达到最大并发请求数限制，拒绝请求 - 客户端IP: %s", d.clientIP);
}
std::string rateLine(const RefusalDetail& d) {
  return format("警告: 已超过IP速率限制，拒绝请求 - 客户端IP: %s", d.clientIP);
}
// Shared by every busy row, so a caller cannot tell a full memory budget from a full set of slots;
// the metric cause and, for the fleet cap, the log line tell them apart.
std::string busyMessage(const RefusalDetail&) {
  return "Server is busy, maximum concurrent requests reached. Please try again later.";
}
std::string rateMessage(const RefusalDetail&) {
  return "Rate limit exceeded. Please try again later.";
}

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr. Those returning a bare literal spell out std::string, because the deduced const char*
// would not match Text. Two refusals may share a cause: body_over_budget is counted as
// busy_memory.
constexpr Row kCatalogue[] = {
    {Refused::method, std::nullopt, 405, Shape::plain,
     [](const RefusalDetail&) -> std::string { return "Method not allowed"; }, "", "", nullptr},
    {Refused::key, Refusal::key, 401, Shape::key, nullptr, "", "", nullptr},
    {Refused::configuration, Refusal::configuration, 503, Shape::json,
     [](const RefusalDetail& d) {
       return format("TTS service configuration error: %s. Please check environment variables "
                     "and restart the service.",
                     d.value);
     },
     "configuration_error", "service_unavailable", nullptr},
    {Refused::rate_local, Refusal::rate_local, 429, Shape::json, rateMessage, "rate_limit_error",
     "rate_limit_exceeded", rateLine},
    {Refused::rate_shared, Refusal::rate_shared, 429, Shape::json, rateMessage,
     "rate_limit_error", "rate_limit_exceeded", rateLine},
    {Refused::busy_memory, Refusal::busy_memory, 503, Shape::json, busyMessage,
     "concurrency_limit_error", "max_concurrent_requests", busyLine},
    {Refused::body_over_budget, Refusal::busy_memory, 503, Shape::json, busyMessage,
     "concurrency_limit_error", "max_concurrent_requests", busyLine},
    {Refused::body_too_large, Refusal::too_large, 413, Shape::plain,
     [](const RefusalDetail&) -> std::string { return "Request body too large"; }, "", "",
     nullptr},
    {Refused::body_read, Refusal::body_read, 400, Shape::plain,
     [](const RefusalDetail&) -> std::string { return "Failed to read request body"; }, "", "",
     nullptr},
    {Refused::invalid_json, Refusal::invalid_json, 400, Shape::plain,
     [](const RefusalDetail&) -> std::string { return "Invalid JSON"; }, "", "", nullptr},
    {Refused::input_empty, Refusal::input, 400, Shape::plain,
     [](const RefusalDetail&) -> std::string { return "Input text is required"; }, "", "",
     nullptr},
    {Refused::input_too_long, Refusal::input, 400, Shape::plain,
     [](const RefusalDetail&) {
       return format("Input text too long (max %d characters)", kMaxInputCharacters);
     },
     "", "", nullptr},
    {Refused::instructions_type, Refusal::input, 400, Shape::json,
     [](const RefusalDetail&) -> std::string {
       return "Invalid type for 'instructions': expected a string.";
     },
     "invalid_request_error", "invalid_type", nullptr},
    {Refused::instructions_too_long, Refusal::input, 400, Shape::json,
     [](const RefusalDetail&) {
       return format("Invalid 'instructions': string too long, the most is %d characters.",
                     kMaxInstructionsCharacters);
     },
     "invalid_request_error", "string_above_max_length", nullptr},
    {Refused::response_format, Refusal::input, 400, Shape::json,
     [](const RefusalDetail& d) {
       // `value` is the caller's own text, repeated in the reply so that the caller sees what was
       // refused.
       return format("Invalid response_format '%s'. Supported formats: %s.", d.value,
                     audio::kSupportedFormats);
     },
     "invalid_request_error", "unsupported_response_format", nullptr},
    {Refused::stream_format, Refusal::input, 400, Shape::json,
     [](const RefusalDetail& d) {
       return format("Invalid stream_format '%s'. Supported stream formats: audio, sse.", d.value);
     },
     "invalid_request_error", "unsupported_stream_format", nullptr},
    {Refused::caption_format, Refusal::input, 400, Shape::json,
     [](const RefusalDetail& d) {
       return format("Invalid caption_format '%s'. Supported caption formats: %s.", d.value,
                     kSupportedCaptionFormats);
     },
     "invalid_request_error", "unsupported_caption_format", nullptr},
    {Refused::busy_local, Refusal::busy_local, 503, Shape::json, busyMessage,
     "concurrency_limit_error", "max_concurrent_requests", busyLine},
    {Refused::busy_fleet, Refusal::busy_fleet, 503, Shape::json, busyMessage,
     "concurrency_limit_error", "max_concurrent_requests",
     [](const RefusalDetail& d) {
       // The cap is given to the log alone and comes from detail.fleetCap, which reads 0 when the
       // caller of refuse() leaves it unset.
       return format("警告: 已达到集群并发上限 %d，拒绝请求 - 客户端IP: %s", d.fleetCap, d.clientIP);
     }},
};

// Row i must hold the enum value i, and the table must end at busy_fleet: that is value 18, so 19
// rows. Swapping two rows or leaving one out stops the build. A value added after busy_fleet would
// escape the size test, so new ones go before it, or the name here changes too.
constexpr bool listsEveryRefusalInOrder() {
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
    if (static_cast<std::size_t>(kCatalogue[i].why) != i) return false;
  }
  return std::size(kCatalogue) == static_cast<std::size_t>(Refused::busy_fleet) + 1;
}
static_assert(listsEveryRefusalInOrder(), "one row per refusal, in the enum's order");

// Indexes without a bounds test; the assertion above is what makes each named enum value land on
// its own row.
const Row& rowOf(Refused why) { return kCatalogue[static_cast<std::size_t>(why)]; }

}  // namespace catalogue

using catalogue::rowOf;
using catalogue::Row;
using catalogue::Shape;

// Borrows the status and text of the busy_local row but counts nothing; a caller that wants the
// refusal in the metrics uses refuse(). An empty detail will do, as busyMessage ignores it.
server::Awaitable<void> busyReply(server::ResponseWriter& w) {
  const Row& row = rowOf(Refused::busy_local);
  co_await server::json_error(w, row.status, row.message({}), row.type, row.code);
}

// `detail` is a reference, and its members are views, so both it and the text behind them must
// last until the reply is written. Awaiting the call at once keeps even the default argument alive
// long enough.
server::Awaitable<void> refuse(observability::Metrics* metrics, server::ResponseWriter& w,
                               Refused why, const RefusalDetail& detail) {
  const Row& row = rowOf(why);
  // Counting and logging come before the first co_await, so a refusal is on record even if its
  // reply cannot be delivered.
  if (row.cause && metrics != nullptr) metrics->countRefusal(*row.cause);
  // The finished line goes in as an argument to "%s", so a percent sign within it is not read as a
  // format.
  if (row.logLine != nullptr) KLOG("%s", row.logLine(detail));
  switch (row.shape) {
    case Shape::plain:
      co_await server::plain_text_error(w, row.message(detail), row.status);
      co_return;
    case Shape::json:
      co_await server::json_error(w, row.status, row.message(detail), row.type, row.code);
      co_return;
    case Shape::key:
      // Calling row.message here would go through a null pointer, as the key row has none.
      co_await invalidKeyReply(w);
      co_return;
  }
}

}  // namespace kestrova::speech
