#include "service/service.h"

#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "backend/audio_stream.h"
#include "backend/http_client.h"
#include "backend/synthesis.h"
#include "common/logger.h"
#include "common/memory_budget.h"
#include "common/routes.h"
#include "config/live_settings.h"
#include "fleet/shared_limits.h"
#include "observability/health.h"
#include "observability/http/health_handler.h"
#include "observability/http/metrics_handler.h"
#include "observability/metrics/metrics.h"
#include "observability/stats.h"
#include "server/http_server.h"
#include "server/middleware.h"
#include "server/router.h"
#include "service/gated_engine.h"
#include "service/lifecycle.h"
#include "service/probes.h"
#include "service/secret_reload.h"
#include "speech/auth.h"
#include "speech/concurrency_gate.h"
#include "speech/discovery_handler.h"
#include "speech/rate_limiter.h"
#include "speech/speech_handler.h"
#include "speech/worker_pool.h"

namespace kestrova::service {

namespace {

using Clock = std::chrono::steady_clock;

backend::HttpClient* clientWithCa(backend::HttpClient& client, const std::string& caFile) {
  client.setCaFile(caFile);
  return &client;
}

}  // namespace

// The members in the order of their dependencies: each uses only those above it, so the
// reverse order of destruction takes the server down first and the settings last.
struct Service::Members {
  explicit Members(ServiceSettings in);

  ServiceSettings settings;
  // What start-up read, which builds the parts; requests read `live`, a snapshot of it that
  // a reload may replace.
  const config::Settings& env = settings.config;
  config::LiveSettings live{env};
  observability::Metrics metrics;
  observability::Stats stats;
  SecretReloader secrets{live, &metrics};
  backend::HttpClient httpClient;
  backend::StreamPools pools;
  backend::SynthesisResources synthesisResources{clientWithCa(httpClient, settings.caFile), &pools};
  Lifecycle life;
  backend::VendorEngine vendorEngine{synthesisResources};
  GatedEngine engine{vendorEngine, life};
  // Redis's thread reports to `metrics`; the fleet gate goes before the store it renews on.
  fleet::SharedLimits shared;
  speech::RateLimiter rateLimiter;
  speech::ConcurrencyGate concurrencyGate{env.maxConcurrent};
  MemoryBudget bodyBudget;
  MemoryBudget replyBudget;
  // One worker per slot of the gate, so an admitted synthesis never waits for a worker. The
  // workers call the client and the pools, and their results go back to the server's
  // requests.
  std::optional<speech::WorkerPool> workers{std::in_place, env.maxConcurrent};
  speech::SpeechDependencies speechDeps;
  server::Router router;
  std::optional<server::HttpServer> server;
  // Waits for the listener's end, to report a failure after the start.
  std::thread serverTask;
  bool started = false;
  bool stopped = false;
};

namespace {

Clock::time_point steadyNow() {
  return Clock::now();
}

// Each client (an address, or a key with KESTROVA_RATE_LIMIT_BY=key) may hold this fraction
// of the reply budget at most: one that does not read then leaves the rest to the others.
constexpr std::size_t kReplyShares = 4;

}  // namespace

Service::Members::Members(ServiceSettings in)
    : settings(std::move(in)),
      shared(env.configError
                 ? fleet::SharedLimits{}
                 : fleet::startSharedLimits(env.fleet, metrics, settings.fleetLeaseTtl)),
      rateLimiter(env.fleet.rateLimit.value_or(speech::kRequestsPerWindow), speech::kRateWindow,
                  settings.now ? settings.now : speech::RateLimiter::Now(&steadyNow)),
      bodyBudget(settings.bodyBudgetBytes),
      replyBudget(settings.replyBudgetBytes, settings.replyBudgetBytes / kReplyShares) {
  speechDeps.settings = &live;
  speechDeps.rateLimiter = &rateLimiter;
  speechDeps.gate = &concurrencyGate;
  speechDeps.workers = &*workers;
  speechDeps.stats = &stats;
  speechDeps.metrics = &metrics;
  if (env.metricsPerKey && !env.apiKeys.empty()) metrics.enableTextWordsPerKey();
  speechDeps.sharedWindow = shared.window.get();
  speechDeps.fleetGate = shared.gate.get();
  speechDeps.bodyBudget = &bodyBudget;
  speechDeps.replyBudget = &replyBudget;
  // The vendor's deadline ends a stream's worker first; this bounds what waits on it.
  speechDeps.streamLimit =
      std::min<Duration>(env.tts.timeout, std::chrono::seconds(30)) + std::chrono::seconds(5);
  speechDeps.engine = &engine;
  speechDeps.audioBlocks = &pools.audioBlocks;
  if (settings.now) speechDeps.now = settings.now;

  router.use(server::corsMiddleware);
  router.use(server::loggingMiddleware);
  if (env.metrics) router.use(observability::metricsMiddleware(metrics));
  router.handle(std::string(routes::kSpeech), {"POST", "OPTIONS"},
                [this](server::ResponseWriter& w, server::Request& r) {
                  return speech::openaiTTSHandler(speechDeps, w, r);
                });
  if (env.captions != config::Captions::off) {
    router.handle(std::string(routes::kCaptionedSpeech), {"POST", "OPTIONS"},
                  [this](server::ResponseWriter& w, server::Request& r) {
                    return speech::captionedSpeechHandler(speechDeps, w, r);
                  });
  }
  router.handle(std::string(routes::kHealth), {"GET"},
                observability::healthHandler({&stats, &live}));
  // The discovery routes name voices and models only, so they need no caller key (Open WebUI
  // sends none); they exist only when the operator has named voices.
  if (!env.voices.empty()) {
    router.handle(std::string(routes::kVoices), {"GET", "OPTIONS"},
                  speech::voicesHandler(env.voices));
    router.handle(std::string(routes::kAudioModels), {"GET", "OPTIONS"},
                  speech::audioModelsHandler);
    router.handle(std::string(routes::kModels), {"GET", "OPTIONS"}, speech::modelsHandler);
  }
  router.handle(std::string(routes::kRoot), {"GET"}, observability::rootRedirect);
  if (env.probes) {
    router.handle(std::string(routes::kLivez), {"GET"}, livenessHandler());
    router.handle(std::string(routes::kReadyz), {"GET"}, readinessHandler(live, life));
  }
  if (env.metrics) {
    server::Handler page = observability::metricsHandler(metrics, [this] {
      observability::ProcessFigures figures;
      figures.residentBytes = observability::residentMemoryBytes();
      figures.startTimeSeconds =
          std::chrono::duration<double>(env.startTime.wall.time_since_epoch()).count();
      figures.version = "2.0.0";
      figures.idleVendorConnections = static_cast<std::int64_t>(httpClient.idleConnections());
      figures.logLinesDropped = logger::dropped_lines();
      return figures;
    });
    if (env.metricsNeedKey) page = speech::requireKey(std::move(page), live);
    router.handle(std::string(routes::kMetrics), {"GET"}, std::move(page));
  }

  server::ServerSettings serverSettings;
  serverSettings.port_text = env.port;
  serverSettings.address_text = env.listenAddress;
  serverSettings.read_limit = settings.readLimit;
  serverSettings.write_limit = settings.writeLimit;
  serverSettings.idle_limit = settings.idleLimit;
  serverSettings.io_threads = env.ioThreads;
  serverSettings.inherited_listener = settings.inheritedListener;
  serverSettings.serve_fresh_on_shutdown = settings.inheritedListener >= 0;
  server.emplace(serverSettings, [this](server::ResponseWriter& w, server::Request& r) {
    return router.serve(w, r);
  });
}

Service::Service(ServiceSettings settings) : members_(std::make_unique<Members>(std::move(settings))) {}

Service::~Service() {
  destroy();
}

Status Service::start() {
  Members& p = *members_;
  if (p.started) return make_error("the service was started already");
  p.started = true;
  // Ready from the listener's first request on: a probe that reaches the service is served by
  // it. A start that fails ends the process anyway.
  p.life.advance(Phase::ready);
  if (Status listening = p.server->start(); !listening) return listening;
  p.serverTask = std::thread([&p] {
    const Status status = p.server->wait();
    if (status.ok()) return;  // stopped by the shutdown
    KLOG("Server failed to start: %v", status.error());
    if (p.settings.onServerFailure) p.settings.onServerFailure(status.error());
  });
  return {};
}

unsigned short Service::port() const {
  return members_ ? members_->server->port() : 0;
}

const config::Settings& Service::settings() const {
  return members_->env;
}

void Service::every(Duration period, std::function<void()> task) {
  if (members_) members_->server->every(period, std::move(task));
}

void Service::post(std::function<void()> task) {
  if (members_) members_->server->post(std::move(task));
}

bool Service::watchesSecrets() const { return members_ && members_->secrets.watching(); }

void Service::reloadSecrets(std::string_view why) {
  if (members_) members_->secrets.reload(why);
}

void Service::reloadSecretsIfChanged() {
  if (members_) members_->secrets.reloadIfChanged();
}

void Service::drain(Duration delay) {
  if (!members_ || members_->stopped) return;
  members_->life.advance(Phase::draining);
  KLOG("Draining for %v: /readyz answers 503, requests are still served", delay);
}

Status Service::stop() {
  if (!members_ || members_->stopped) return make_error("the service was stopped already");
  Members& p = *members_;
  p.stopped = true;
  p.life.advance(Phase::stopping);
  KLOG("Shutting down server...");
  const Status status = p.server->shutdown(Clock::now() + p.settings.shutdownGrace);
  if (!status) {
    KLOG("Server forced to shutdown: %v", status.error());
  } else {
    KLOG("Server exited gracefully");
  }
  destroy();
  return status;
}

void Service::destroy() {
  if (!members_) return;
  Members& p = *members_;
  // A service destroyed without a stop still stops its listener, so that the server task
  // ends; requests in progress are not waited for.
  if (!p.stopped) (void)p.server->shutdown(Clock::now());
  if (p.serverTask.joinable()) p.serverTask.join();
  // The server first: its threads end, and no request runs any more. Requests still in
  // progress (the grace ran out) are abandoned: their syntheses end now, so the workers do;
  // what the workers hand back stays queued in the halted server, which drops it with the
  // requests when it is destroyed, while the gate, the budgets and the limits those requests
  // hold are still there. Then the rest, in the reverse order of the members.
  p.server->halt();
  p.life.advance(Phase::stopping);
  p.life.close();
  p.workers.reset();
  p.server.reset();
  members_.reset();
}

}  // namespace kestrova::service
