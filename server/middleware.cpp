#include "server/middleware.h"

#include <chrono>

#include "common/logger.h"
#include "common/routes.h"

namespace kestrova::server {

Handler corsMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) -> Awaitable<void> {
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.header().set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    // A page on another origin may read only the headers named here; support needs the id.
    w.header().set("Access-Control-Expose-Headers", "X-Request-Id");
    if (r.method() == "OPTIONS") {
      // Without a max age browsers keep a preflight for 5 s and send one before most requests.
      w.header().set("Access-Control-Max-Age", "600");
      w.write_header(200);
      co_return;
    }
    co_await next(w, r);
  };
}

Handler loggingMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) -> Awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    if (r.path() == routes::kHealth) {
      co_await next(w, r);
      const Duration elapsed = std::chrono::steady_clock::now() - start;
      KLOG("%s %s %s %v", r.method(), r.target(), r.remote_address(), elapsed);
      co_return;
    }
    StatusRecorder recorder(w);
    co_await next(recorder, r);
    const Duration elapsed = std::chrono::steady_clock::now() - start;
    KLOG("%s %s %s %d %v", r.method(), r.target(), r.remote_address(), recorder.statusCode,
         elapsed);
  };
}

}  // namespace kestrova::server
