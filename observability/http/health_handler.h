// The HTTP face of the health report: GET /health and the redirect of GET / to it. Run on
// request tasks; they read the statistics under their shared lock and a snapshot of the
// settings (config/live_settings.h).
#pragma once

#include <chrono>
#include <optional>

#include "common/result.h"
#include "config/live_settings.h"
#include "observability/stats.h"
#include "server/http_types.h"

namespace kestrova::observability {

// What the report reads besides the process's own figures; owned by the service, outliving
// the handler.
struct HealthSources {
  const Stats* stats = nullptr;
  // The configuration error, the required variables' flag and the start time.
  const config::LiveSettings* settings = nullptr;
};

server::Handler healthHandler(HealthSources sources);
server::Awaitable<void> rootRedirect(server::ResponseWriter& w, server::Request& r);

}  // namespace kestrova::observability
