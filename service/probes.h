// GET /livez and GET /readyz, served with KESTROVA_PROBES=1 for Kubernetes and load balancers.
// Liveness says the process serves requests, whatever its configuration; readiness says it
// should be sent more: its configuration is complete and it is not draining. A full gate or an
// unreachable Redis never makes it unready, since that would turn one slow dependency into an
// outage of every instance at once. Run on request tasks; the settings and the lifecycle
// outlive the handlers.
#pragma once

#include "config/live_settings.h"
#include "server/http_types.h"
#include "service/lifecycle.h"

namespace kestrova::service {

server::Handler livenessHandler();
server::Handler readinessHandler(const config::LiveSettings& settings, const Lifecycle& life);

}  // namespace kestrova::service
