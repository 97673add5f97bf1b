/*
 * Answers liveness with a constant 200, and readiness from the current settings and the lifecycle
 * phase, both as uncacheable JSON.
 */
#include "service/probes.h"

#include <string_view>

namespace kestrova::service {

namespace {

// The coroutine may suspend in the write, so the text behind `document` must outlive it; the
// callers pass string literals.
server::Awaitable<void> statusReply(server::ResponseWriter& w, int status,
                                    std::string_view document) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.write_header(status);
  // A prober that has gone away is not worth a log line.
  (void)co_await w.write(document);
}

}  // namespace

server::Handler livenessHandler() {
  return [](server::ResponseWriter& w, server::Request&) {
    return statusReply(w, 200, "{\"status\":\"live\"}\n");
  };
}

// Both arguments are captured by reference and must outlive the handler.
server::Handler readinessHandler(const config::LiveSettings& settings, const Lifecycle& life) {
  return [&settings, &life](server::ResponseWriter& w, server::Request&) {
    if (settings.load()->configError) {
      return statusReply(w, 503, "{\"status\":\"configuration incomplete\"}\n");
    }
    // Every phase but ready answers 503 here, starting included.
    if (life.phase() != Phase::ready) return statusReply(w, 503, "{\"status\":\"draining\"}\n");
    return statusReply(w, 200, "{\"status\":\"ready\"}\n");
  };
}

}  // namespace kestrova::service
