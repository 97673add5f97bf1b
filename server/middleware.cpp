/*
 * Each wrapper takes the next handler and returns a new one that works around it: one sets the
 * CORS headers before passing the request on, the other times the handler and logs after it
 * returns. The logging wrapper puts a StatusRecorder between the handler and the real writer, so
 * status and body size are gathered as the reply passes through. log_access then writes the ready
 * text line or derives structured fields from the request. An exception from the handler skips the
 * access line.
 */
#include "server/middleware.h"

#include <chrono>
#include <optional>
#include <vector>

#include "common/logger.h"
#include "common/traceparent.h"
#include "common/routes.h"

namespace kestrova::server {

// The coroutine reads `next` from the closure, not from a copy in its own frame, so the returned
// Handler must outlive the requests it is serving.
Handler corsMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) -> Awaitable<void> {
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.header().set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // A page on another origin may read only the headers named here; support needs the id.
    w.header().set("Access-Control-Expose-Headers", "X-Request-Id");
    // Any OPTIONS request ends here, preflight or not, so the handlers behind this wrapper do not
    // see that method.
    if (r.method() == "OPTIONS") {
      // Without a max age browsers keep a preflight for 5 s and send one before most requests.
      w.header().set("Access-Control-Max-Age", "600");
      w.write_header(200);
      co_return;
    }
    co_await next(w, r);
  };
}

namespace {

// The access line: the text format's words, and for the JSON format the request's figures
// under OpenTelemetry's HTTP names.
void log_access(std::string_view message, const Request& r, StatusRecorder* recorder,
                Duration elapsed) {
  if (logger::format_in_use() == logger::Format::text) {
    logger::write(__FILE__, __LINE__, message, logger::Level::info);
    return;
  }
  const std::string_view target = r.target();
  const auto query = target.find('?');
  // Without a '?' the position is npos, and substr then takes the whole target as the path.
  const std::string_view path = target.substr(0, query);
  const std::string_view remote = r.remote_address();
  // host:port, or [v6]:port; any other text stays whole.
  std::string_view address = remote;
  std::string_view port;
  // Exactly one colon means host:port; a bare "::1" has several and stays whole.
  if (const auto colon = remote.rfind(':');
      colon != std::string_view::npos && remote.find(':') == colon) {
    address = remote.substr(0, colon);
    port = remote.substr(colon + 1);
  } else if (remote.starts_with('[') && colon != std::string_view::npos &&
             colon > 0 && remote[colon - 1] == ']') {
    // In "[::1]:80" the last colon is at 5, so three characters from index 1 give "::1".
    address = remote.substr(1, colon - 2);
    port = remote.substr(colon + 1);
  }
  std::int64_t port_number = 0;
  for (const char c : port) {
    // Testing before each digit is added keeps the number being multiplied at 65535 or less, so it
    // cannot overflow. A non-digit or an empty port gives 0.
    if (c < '0' || c > '9' || port_number > 65535) {
      port_number = 0;
      break;
    }
    port_number = port_number * 10 + (c - '0');
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const std::string_view request_id =
      recorder != nullptr ? recorder->header().get("X-Request-Id") : std::string_view{};
  const std::optional<TraceParent> trace = parse_traceparent(r.header("traceparent"));
  logger::Context context;
  context.request_id = request_id;
  if (trace) context.trace_id = trace->traceId;
  const logger::Scope scope(context);
  // npos + 1 wraps to 0, so without the test below a target with no '?' would be logged whole as
  // its own query.
  const std::string_view no_query;
  std::vector<logger::Field> fields{
      {"http.request.method", r.method()},
      {"url.path", path},
      {"url.query", query == std::string_view::npos ? no_query : target.substr(query + 1)},
      {"client.address", address},
      {"client.port", port_number}};
  // /health's line has no status, as its text line has none.
  if (recorder != nullptr) {
    fields.emplace_back("http.response.status_code", std::int64_t{recorder->statusCode});
  }
  fields.emplace_back("http.server.request.duration", seconds);
  if (recorder != nullptr) {
    fields.emplace_back("http.response.body.size",
                        static_cast<std::int64_t>(recorder->body_bytes));
  }
  logger::write_fields(__FILE__, __LINE__, message, logger::Level::info, fields);
}

}  // namespace

Handler loggingMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) -> Awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    if (r.path() == routes::kHealth) {
      co_await next(w, r);
      const Duration elapsed = std::chrono::steady_clock::now() - start;
      log_access(format("%s %s %s %v", r.method(), r.target(), r.remote_address(), elapsed), r,
                 nullptr, elapsed);
      co_return;
    }
    // The recorder starts at 200, which is what gets logged when the handler never calls
    // write_header.
    StatusRecorder recorder(w);
    co_await next(recorder, r);
    const Duration elapsed = std::chrono::steady_clock::now() - start;
    log_access(format("%s %s %s %d %v", r.method(), r.target(), r.remote_address(),
                      recorder.statusCode, elapsed),
               r, &recorder, elapsed);
  };
}

}  // namespace kestrova::server
