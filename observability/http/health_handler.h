// The HTTP face of the health report: GET /health and the redirect of GET / to it. Run on
// request tasks; they read the statistics under their shared lock and the start-up settings
// without one.
#pragma once

#include "server/http_types.h"

namespace kestrova::observability {

server::Awaitable<void> healthHandler(server::ResponseWriter& w, server::Request& r);
server::Awaitable<void> rootRedirect(server::ResponseWriter& w, server::Request& r);

}  // namespace kestrova::observability
