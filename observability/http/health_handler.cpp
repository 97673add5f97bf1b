#include "observability/http/health_handler.h"

#include <chrono>

#include "config/config.h"
#include "observability/health.h"
#include "observability/stats.h"

namespace kestrova::observability {

server::Awaitable<void> healthHandler(server::ResponseWriter& w, server::Request&) {
  w.header().set("Content-Type", "application/json");
  // The status depends only on the start-up result and is fixed before any figure.
  w.write_header(config::configError ? 503 : 200);
  HealthInputs inputs;
  inputs.snapshot = stats().snapshot();
  inputs.configError = config::configError ? &*config::configError : nullptr;
  inputs.allRequiredVarsSet = checkEnvironmentVariables();
  inputs.startTime = config::startTime.wall;
  inputs.sinceStart = std::chrono::steady_clock::now() - config::startTime.monotonic;
  inputs.memory = getMemoryInfo();
  const std::string document = buildHealthDocument(inputs);
  // A client that has gone away is not worth a log line.
  (void)co_await w.write(document);
}

server::Awaitable<void> rootRedirect(server::ResponseWriter& w, server::Request&) {
  w.header().set("Location", "/health");
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(302);
  (void)co_await w.write("<a href=\"/health\">Found</a>.\n\n");
}

}  // namespace kestrova::observability
