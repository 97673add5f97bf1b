#include "observability/http/health_handler.h"

#include <chrono>
#include <memory>

#include "common/routes.h"
#include "observability/health.h"
#include "observability/stats.h"

namespace kestrova::observability {

namespace {

// The sources by value: the coroutine keeps its own copy, whatever becomes of the handler.
server::Awaitable<void> healthReply(HealthSources sources, server::ResponseWriter& w) {
  const std::shared_ptr<const config::Settings> settings = sources.settings->load();
  const std::optional<Error>& configError = settings->configError;
  w.header().set("Content-Type", "application/json");
  // The status depends only on the configuration and is fixed before any figure.
  w.write_header(configError ? 503 : 200);
  HealthInputs inputs;
  inputs.snapshot = sources.stats->snapshot();
  inputs.configError = configError ? &*configError : nullptr;
  inputs.allRequiredVarsSet = settings->allRequiredVarsSet;
  inputs.startTime = settings->startTime.wall;
  inputs.sinceStart = std::chrono::steady_clock::now() - settings->startTime.monotonic;
  inputs.memory = getMemoryInfo();
  const std::string document = buildHealthDocument(inputs);
  // A client that has gone away is not worth a log line.
  (void)co_await w.write(document);
}

}  // namespace

server::Handler healthHandler(HealthSources sources) {
  return [sources](server::ResponseWriter& w, server::Request&) {
    return healthReply(sources, w);
  };
}

server::Awaitable<void> rootRedirect(server::ResponseWriter& w, server::Request&) {
  w.header().set("Location", routes::kHealth);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_header(302);
  (void)co_await w.write("<a href=\"/health\">Found</a>.\n\n");
}

}  // namespace kestrova::observability
