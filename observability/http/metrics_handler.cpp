/*
 * Wraps a handler so that its finished request is counted by path and status, and serves the
 * collected counts as a page. Both closures hold the Metrics by reference, so it must outlive
 * them.
 */
#include "observability/http/metrics_handler.h"

#include <string>
#include <utility>

#include "server/middleware.h"

namespace kestrova::observability {

server::Middleware metricsMiddleware(Metrics& metrics) {
  return [&metrics](server::Handler next) -> server::Handler {
    return [&metrics, next = std::move(next)](server::ResponseWriter& w,
                                              server::Request& r) -> server::Awaitable<void> {
      server::StatusRecorder recorder(w);
      co_await next(recorder, r);
      // The status is final only once the handler has finished; an exception from it skips the
      // count.
      metrics.countRequest(r.path(), recorder.statusCode);
    };
  };
}

server::Handler metricsHandler(Metrics& metrics, std::function<ProcessFigures()> figures) {
  return [&metrics, figures = std::move(figures)](server::ResponseWriter& w,
                                                  server::Request&) -> server::Awaitable<void> {
    // Rendered before the status goes out, so a failure here leaves no 200 behind.
    const std::string page = renderMetrics(metrics.snapshot(), figures());
    w.header().set("Content-Type", std::string(kExpositionContentType));
    w.write_header(200);
    (void)co_await w.write(page);
  };
}

}  // namespace kestrova::observability
