// The program: the start-up sequence, the wait for SIGINT or SIGTERM, and the graceful
// shutdown. It reads no arguments; the environment is its whole configuration.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/formats.h"
#include "backend/http_client.h"
#include "backend/synthesis.h"
#include "common/ip_address.h"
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
#include "speech/auth.h"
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

// The vendor address this process uses. Only the simulator builds of the server (tests, the
// demo) take another loopback port from KESTROVA_SIM_PORT, so that tests side by side each
// talk to a simulator of their own; the production build has no such code.
std::string backendURL() {
#ifdef KESTROVA_SIM_PORT_OVERRIDE
  const char* value = std::getenv("KESTROVA_SIM_PORT");
  if (value != nullptr && *value != '\0') {
    const std::string_view text(value);
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error == std::errc() && end == text.data() + text.size() && port > 0 && port < 65536) {
      return "https://127.0.0.1:" + std::to_string(port) + "/api/v3/tts/unidirectional";
    }
    KLOG("KESTROVA_SIM_PORT is not a port: %s; the built-in simulator address stays", text);
  }
#endif
  return std::string(kBackendURL);
}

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

// The host of the banner's URLs: localhost unless one address of the machine was chosen.
std::string bannerHost(const std::string& address_text) {
  const auto address = address_text.empty() ? std::nullopt : parse_ip_address(address_text);
  if (!address || address->is_unspecified()) return "localhost";
  return host_text(*address);
}

void runServer(const std::string& port, const std::string& address,
               server::HttpServer& http_server) {
  const std::string host = bannerHost(address);
  KLOG("Starting Kestrova Server");
  KLOG("Listening on port: %s", port);
  if (!address.empty()) KLOG("Listening on address: %s", address);
  KLOG("OpenAI TTS endpoint: http://%s:%s/v1/audio/speech", host, port);
  KLOG("Health check: http://%s:%s/health", host, port);
  KLOG("Using ByteDance v3 API: %s", config::ttsConfig.URL);
  KLOG("Resource ID: %s", config::ttsConfig.ResourceId);
  KLOG("Speaker: %s", config::ttsConfig.Speaker);
  if (!config::voices.empty()) KLOG("Voices: %d", config::voices.size());
  if (config::responseFormats) KLOG("Response formats: %s", audio::kSupportedFormats);
  if (config::streamAudio) KLOG("Streamed audio replies: on");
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
  if (Status status = config::initTTSConfig(backendURL()); !status) {
    config::configError = status.error();
  } else if (Status fleet = config::initFleetSettings(); !fleet) {
    config::configError = fleet.error();
  } else if (Status voices = config::initVoices(); !voices) {
    config::configError = voices.error();
  } else if (Status formats = config::initResponseFormats(); !formats) {
    config::configError = formats.error();
  } else if (Status streaming = config::initStreamAudio(); !streaming) {
    config::configError = streaming.error();
  }
  if (config::configError) {
    KLOG("警告: 配置初始化失败: %v", *config::configError);
    KLOG("服务将继续运行，但TTS功能不可用，请检查环境变量配置");
  } else {
    KLOG("配置初始化成功");
  }
  config::initTrustedProxies();
  if (config::fleetSettings.rateByKey && config::apiKeys.empty()) {
    KLOG("警告: KESTROVA_RATE_LIMIT_BY=key without OPENAI_TTS_API_KEY: the rate windows stay per "
         "client address");
  }

  // Limits shared with the other instances of a fleet, when configured.
  auto& metrics = observability::metrics();
  const config::FleetSettings& fleet = config::fleetSettings;
  const fleet::SharedLimits shared =
      config::configError
          ? fleet::SharedLimits{}
          : fleet::startSharedLimits(fleet, metrics,
                                     std::chrono::milliseconds(KESTROVA_FLEET_LEASE_TTL_MS));

  // A limit of the operator's own gets a limiter of its own; otherwise the process-wide one.
  std::optional<speech::RateLimiter> configuredLimiter;
  if (fleet.rateLimit) configuredLimiter.emplace(*fleet.rateLimit, speech::kRateWindow);

  // One worker per slot of the gate, so an admitted synthesis never waits for a worker.
  speech::WorkerPool workers(speech::kMaxConcurrentRequests);
  speech::SpeechDependencies speech_deps;
  speech_deps.configError = config::configError;
  speech_deps.apiKeys = config::apiKeys;
  speech_deps.trustedProxies = config::trustedProxies;
  speech_deps.rateByKey = fleet.rateByKey;
  speech_deps.rateLimiter = configuredLimiter ? &*configuredLimiter : &speech::rateLimiter;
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
  speech_deps.streamAudio = config::streamAudio;
  // The vendor's deadline ends a stream's worker first; this bounds what waits on it.
  speech_deps.streamLimit = std::min<Duration>(config::ttsConfig.Timeout, std::chrono::seconds(30)) +
                            std::chrono::seconds(5);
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
    server::Handler page = observability::metricsHandler(metrics, [] {
      observability::ProcessFigures figures;
      figures.residentBytes = observability::residentMemoryBytes();
      figures.startTimeSeconds =
          std::chrono::duration<double>(config::startTime.wall.time_since_epoch()).count();
      figures.version = "2.0.0";
      figures.idleVendorConnections =
          static_cast<std::int64_t>(backend::httpClient().idleConnections());
      figures.logLinesDropped = logger::dropped_lines();
      return figures;
    });
    if (fleet.metricsNeedKey) page = speech::requireKey(std::move(page), config::apiKeys);
    router.handle("/metrics", {"GET"}, std::move(page));
  }

  std::string port = config::getenv_text("PORT");
  if (port.empty()) port = "8080";
  server::ServerSettings settings;
  settings.port_text = port;
  settings.address_text = config::getenv_text("KESTROVA_LISTEN_ADDRESS");
  settings.read_limit = std::chrono::milliseconds(KESTROVA_READ_LIMIT_MS);
  settings.write_limit = std::chrono::milliseconds(KESTROVA_WRITE_LIMIT_MS);
  settings.idle_limit = std::chrono::milliseconds(KESTROVA_IDLE_LIMIT_MS);
  settings.io_threads = fleet.ioThreads;
  server::HttpServer http_server(
      settings,
      [&router](server::ResponseWriter& w, server::Request& r) { return router.serve(w, r); });

  std::thread server_task([&] { runServer(port, settings.address_text, http_server); });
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
