// The program: the start-up sequence, the wait for SIGINT or SIGTERM, and the graceful
// shutdown. It reads no arguments; the environment is its whole configuration.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "audio/formats.h"
#include "backend/http_client.h"
#include "backend/synthesis.h"
#include "common/live_tasks.h"
#include "common/logger.h"
#include "config/config.h"
#include "fleet/shared_limits.h"
#include "observability/http/health_handler.h"
#include "observability/http/metrics_handler.h"
#include "observability/metrics/metrics.h"
#include "observability/stats.h"
#include "server/http_server.h"
#include "server/middleware.h"
#include "server/router.h"
#include "speech/concurrency_gate.h"
#include "speech/discovery_handler.h"
#include "speech/rate_limiter.h"
#include "speech/speech_handler.h"
#include "speech/worker_pool.h"

#ifndef KESTROVA_READ_LIMIT_MS
#define KESTROVA_READ_LIMIT_MS 15000
#endif
#ifndef KESTROVA_WRITE_LIMIT_MS
#define KESTROVA_WRITE_LIMIT_MS 15000
#endif
#ifndef KESTROVA_IDLE_LIMIT_MS
#define KESTROVA_IDLE_LIMIT_MS 60000
#endif
// A fleet lease expires this long after it was taken or last renewed (renewed every third).
#ifndef KESTROVA_FLEET_LEASE_TTL_MS
#define KESTROVA_FLEET_LEASE_TTL_MS 15000
#endif
// Bytes that request bodies being read (32 MiB: 32 whole bodies), and replies waiting to be
// written (256 MiB), may hold across all connections; past either, new speech requests get
// the busy reply.
#ifndef KESTROVA_BODY_BUDGET_BYTES
#define KESTROVA_BODY_BUDGET_BYTES (32u << 20)
#endif
#ifndef KESTROVA_REPLY_BUDGET_BYTES
#define KESTROVA_REPLY_BUDGET_BYTES (256u << 20)
#endif

namespace {

using namespace kestrova;

// The vendor endpoint and its CA bundle (empty: the system trust store) are constants of the
// build; nothing at run time changes them.
constexpr std::string_view kBackendURL = KESTROVA_BACKEND_URL;
constexpr std::string_view kBackendCAFile = KESTROVA_BACKEND_CA_FILE;

constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The process-wide limit on syntheses in progress, ready before start-up like the limiter.
speech::ConcurrencyGate concurrencyGate;

// Ends the process without running static destructors: worker threads may still be inside a
// vendor exchange, and nothing is saved. The log lines still queued go out first, for as long
// as `log_deadline` allows: a standard error nobody reads must not hold up the exit.
[[noreturn]] void end_process(int status, std::chrono::steady_clock::time_point log_deadline) {
  (void)logger::flush(log_deadline);
  ::_exit(status);
}

// Time the last lines get when nothing else has set a deadline, or the grace is spent.
constexpr auto kLastLinesTime = std::chrono::seconds(1);

void runServer(const std::string& port, server::HttpServer& http_server) {
  KLOG("Starting Kestrova Server");
  KLOG("Listening on port: %s", port);
  KLOG("OpenAI TTS endpoint: http://localhost:%s/v1/audio/speech", port);
  KLOG("Health check: http://localhost:%s/health", port);
  KLOG("Using ByteDance v3 API: %s", config::ttsConfig.URL);
  KLOG("Resource ID: %s", config::ttsConfig.ResourceId);
  KLOG("Speaker: %s", config::ttsConfig.Speaker);
  if (!config::voices.empty()) KLOG("Voices: %d", config::voices.size());
  if (config::responseFormats) KLOG("Response formats: %s", audio::kSupportedFormats);
  const Status status = http_server.listen_and_serve();
  if (status.ok()) return;  // stopped by the shutdown
  KLOG("Server failed to start: %v", status.error());
  end_process(1, std::chrono::steady_clock::now() + kLastLinesTime);
}

}  // namespace

int main() {
  // The process-wide objects exist before start-up: the backend client is made here, while
  // only this thread runs; the statistics, the rate limiter and the gate are static objects.
  backend::httpClient().setCaFile(std::string(kBackendCAFile));
  LiveTask main_task;

  // Every thread started from here on inherits the blocked signals, so only the wait below
  // receives them; signals after the first stay pending and change nothing.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that has gone away must cost a failed write, never the process.
  ::signal(SIGPIPE, SIG_IGN);

  config::recordStartTime();
  config::initAPIKeys();
  if (Status status = config::initTTSConfig(kBackendURL); !status) {
    config::configError = status.error();
  } else if (Status fleet = config::initFleetSettings(); !fleet) {
    config::configError = fleet.error();
  } else if (Status voices = config::initVoices(); !voices) {
    config::configError = voices.error();
  } else if (Status formats = config::initResponseFormats(); !formats) {
    config::configError = formats.error();
  }
  if (config::configError) {
    KLOG("警告: 配置初始化失败: %v", *config::configError);
    KLOG("服务将继续运行，但TTS功能不可用，请检查环境变量配置");
  } else {
    KLOG("配置初始化成功");
  }
  config::initTrustedProxies();

  // Limits shared with the other instances of a fleet, when configured.
  auto& metrics = observability::metrics();
  const config::FleetSettings& fleet = config::fleetSettings;
  const fleet::SharedLimits shared =
      config::configError
          ? fleet::SharedLimits{}
          : fleet::startSharedLimits(fleet, metrics,
                                     std::chrono::milliseconds(KESTROVA_FLEET_LEASE_TTL_MS));

  // One worker per slot of the gate, so an admitted synthesis never waits for a worker.
  speech::WorkerPool workers(speech::kMaxConcurrentRequests);
  speech::SpeechDependencies speech_deps;
  speech_deps.configError = config::configError;
  speech_deps.apiKeys = config::apiKeys;
  speech_deps.trustedProxies = config::trustedProxies;
  speech_deps.rateLimiter = &speech::rateLimiter;
  speech_deps.gate = &concurrencyGate;
  speech_deps.workers = &workers;
  speech_deps.stats = &observability::stats();
  speech_deps.metrics = &metrics;
  speech_deps.sharedWindow = shared.window.get();
  speech_deps.fleetGate = shared.gate.get();
  MemoryBudget body_budget(KESTROVA_BODY_BUDGET_BYTES);
  MemoryBudget reply_budget(KESTROVA_REPLY_BUDGET_BYTES);
  speech_deps.bodyBudget = &body_budget;
  speech_deps.replyBudget = &reply_budget;
  speech_deps.voices = config::voices;
  speech_deps.responseFormats = config::responseFormats;
  speech_deps.synthesize = [](const backend::SynthesisRequest& request, Cancellation& cancel) {
    return backend::synthesis(config::ttsConfig, request, &cancel);
  };

  server::Router router;
  router.use(server::corsMiddleware);
  router.use(server::loggingMiddleware);
  if (fleet.metrics) router.use(observability::metricsMiddleware(metrics));
  router.handle("/v1/audio/speech", {"POST", "OPTIONS"},
                [&speech_deps](server::ResponseWriter& w, server::Request& r) {
                  return speech::openaiTTSHandler(speech_deps, w, r);
                });
  router.handle("/health", {"GET"}, observability::healthHandler);
  // The discovery routes name voices and models only, so they need no caller key (Open WebUI
  // sends none); they exist only when the operator has named voices.
  if (!config::voices.empty()) {
    router.handle("/v1/audio/voices", {"GET", "OPTIONS"}, speech::voicesHandler(config::voices));
    router.handle("/v1/audio/models", {"GET", "OPTIONS"}, speech::audioModelsHandler);
    router.handle("/v1/models", {"GET", "OPTIONS"}, speech::modelsHandler);
  }
  router.handle("/", {"GET"}, observability::rootRedirect);
  if (fleet.metrics) {
    router.handle(
        "/metrics", {"GET"}, observability::metricsHandler(metrics, [] {
          observability::ProcessFigures figures;
          figures.residentBytes = observability::residentMemoryBytes();
          figures.startTimeSeconds =
              std::chrono::duration<double>(config::startTime.wall.time_since_epoch()).count();
          figures.version = "2.0.0";
          figures.idleVendorConnections =
              static_cast<std::int64_t>(backend::httpClient().idleConnections());
          figures.logLinesDropped = logger::dropped_lines();
          return figures;
        }));
  }

  std::string port = config::getenv_text("PORT");
  if (port.empty()) port = "8080";
  server::ServerSettings settings;
  settings.port_text = port;
  settings.read_limit = std::chrono::milliseconds(KESTROVA_READ_LIMIT_MS);
  settings.write_limit = std::chrono::milliseconds(KESTROVA_WRITE_LIMIT_MS);
  settings.idle_limit = std::chrono::milliseconds(KESTROVA_IDLE_LIMIT_MS);
  settings.io_threads = fleet.ioThreads;
  server::HttpServer http_server(
      settings,
      [&router](server::ResponseWriter& w, server::Request& r) { return router.serve(w, r); });

  std::thread server_task([&] { runServer(port, http_server); });
  server_task.detach();

  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }

  KLOG("Shutting down server...");
  const auto grace_end = std::chrono::steady_clock::now() + kShutdownGrace;
  const Status status = http_server.shutdown(grace_end);
  if (!status) {
    KLOG("Server forced to shutdown: %v", status.error());
  } else {
    KLOG("Server exited gracefully");
  }
  end_process(0, std::max(grace_end, std::chrono::steady_clock::now() + kLastLinesTime));
}
