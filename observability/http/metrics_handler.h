// The HTTP face of the metrics: a middleware that counts every routed request by route and
// status, and GET /metrics, the Prometheus text exposition. Both run on request tasks.
#pragma once

#include <functional>

#include "observability/metrics/exposition.h"
#include "observability/metrics/metrics.h"
#include "server/http_types.h"

namespace kestrova::observability {

// Innermost of the middlewares, so it sees the status the handler wrote.
server::Middleware metricsMiddleware(Metrics& metrics);

// `figures` is read at each request (resident memory, idle vendor connections).
server::Handler metricsHandler(Metrics& metrics, std::function<ProcessFigures()> figures);

}  // namespace kestrova::observability
