// The HTTP face of the health report: GET /health and the redirect of GET / to it. Run on
// request tasks; they read the statistics under their shared lock and the start-up settings
// without one (the environment only as start-up read it).
#pragma once

#include <chrono>
#include <optional>

#include "common/result.h"
#include "observability/stats.h"
#include "server/http_types.h"

namespace kestrova::observability {

// What the report reads besides the process's own figures; owned by the service, outliving
// the handler.
struct HealthSources {
  const Stats* stats = nullptr;
  const std::optional<Error>* configError = nullptr;  // the start-up configuration error
  bool allRequiredVarsSet = false;  // the required variables, as start-up read them
  std::chrono::system_clock::time_point startWall;    // start of start-up, wall clock
  std::chrono::steady_clock::time_point startMonotonic;
};

server::Handler healthHandler(HealthSources sources);
server::Awaitable<void> rootRedirect(server::ResponseWriter& w, server::Request& r);

}  // namespace kestrova::observability
