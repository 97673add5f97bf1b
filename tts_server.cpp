// The program: the settings from the environment, the start-up lines, the service built and
// started, the wait for SIGINT or SIGTERM, and the graceful stop. It reads no arguments; the
// environment is its whole configuration.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/formats.h"
#include "common/duration.h"
#include "common/ip_address.h"
#include "common/systemd_notify.h"
#include "common/live_tasks.h"
#include "common/logger.h"
#include "common/text_format.h"
#include "config/config.h"
#include "config/log_format.h"
#include "server/inherited_listener.h"
#include "service/service.h"
#include "speech/concurrency_gate.h"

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
// talk to a simulator of their own; the production build has no such code. An unusable port
// is a notice, so that it is logged in its place among the start-up lines.
config::VendorURL backendURL() {
#ifdef KESTROVA_SIM_PORT_OVERRIDE
  const char* value = std::getenv("KESTROVA_SIM_PORT");
  if (value != nullptr && *value != '\0') {
    const std::string_view text(value);
    if (const auto port = config::parseIntegerIn(text, 1, 65535)) {
      return {"https://127.0.0.1:" + std::to_string(*port) + "/api/v3/tts/unidirectional", {}};
    }
    return {std::string(kBackendURL),
            {{config::NoticeKind::warning,
              format("KESTROVA_SIM_PORT is not a port: %s; the built-in simulator address stays",
                     text)}}};
  }
#endif
  return {std::string(kBackendURL), {}};
}

// Ends the process without running static destructors, after a clean stop or a failed start:
// the logger's writer thread and the process-wide counters stay up to the end, and nothing
// is saved. The log lines still queued go out first, for as long as `log_deadline` allows: a
// standard error nobody reads must not hold up the exit.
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

// `inherited`: the listener the service manager handed over, which stands for PORT and
// KESTROVA_LISTEN_ADDRESS.
void logBanner(const config::Settings& settings,
               const std::optional<server::ListenerEndpoint>& inherited) {
  const std::string port = inherited ? std::to_string(inherited->port) : settings.port;
  const std::string host = inherited ? bannerHost(inherited->address)
                                     : bannerHost(settings.listenAddress);
  KLOG("Starting Kestrova Server");
  if (inherited) {
    KLOG("Listening on an inherited socket (LISTEN_FDS): %s port %s", inherited->address, port);
  } else {
    KLOG("Listening on port: %s", port);
    if (!settings.listenAddress.empty()) KLOG("Listening on address: %s", settings.listenAddress);
  }
  KLOG("OpenAI TTS endpoint: http://%s:%s/v1/audio/speech", host, port);
  KLOG("Health check: http://%s:%s/health", host, port);
  KLOG("Using ByteDance v3 API: %s", settings.tts.url);
  KLOG("Resource ID: %s", settings.tts.resourceId);
  KLOG("Speaker: %s", settings.tts.speaker);
  if (!settings.voices.empty()) KLOG("Voices: %d", settings.voices.size());
  if (settings.responseFormats) KLOG("Response formats: %s", audio::kSupportedFormats);
  if (settings.streamAudio) KLOG("Streamed audio replies: on");
  if (settings.probes) KLOG("Probes: http://%s:%s/livez and /readyz", host, port);
  if (settings.drainDelay > Duration::zero()) KLOG("Drain delay: %v", settings.drainDelay);
  if (settings.maxConcurrent != speech::kMaxConcurrentRequests) {
    KLOG("Concurrent syntheses: %d", settings.maxConcurrent);
  }
}

// Tells systemd, when it listens (NOTIFY_SOCKET), that the service is ready, and feeds its
// watchdog from the I/O loop itself, so that a wedged loop stops the pings and systemd
// restarts the process. A notification socket that cannot be used is logged and ignored: the
// service serves either way.
// `notifier` is main's, which outlives the I/O loop that pings through it.
void startNotifying(service::Service& service, std::optional<SystemdNotifier>& notifier) {
  Result<std::optional<SystemdNotifier>> made =
      SystemdNotifier::from_environment(config::getenv_text);
  if (!made.ok()) {
    KLOG("警告: NOTIFY_SOCKET is unusable, systemd is not told of this process: %v", made.error());
    return;
  }
  if (!made.value()) return;
  notifier = std::move(made.value());
  (void)notifier->send(format("READY=1\nSTATUS=Serving on port %d", service.port()));
  if (const auto every = watchdog_interval(config::getenv_text, ::getpid())) {
    const SystemdNotifier* pinger = &*notifier;
    service.every(std::chrono::duration_cast<Duration>(*every),
                  [pinger] { (void)pinger->send("WATCHDOG=1"); });
  }
#ifdef KESTROVA_SIM_PORT_OVERRIDE
  // Test builds only: blocks the I/O loop once, to show that the watchdog's pings stop.
  if (const char* stall = std::getenv("KESTROVA_TEST_STALL_IO_MS"); stall != nullptr) {
    const auto ms = config::parseIntegerIn(stall, 1, 60000);
    if (ms) {
      service.post([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(*ms)); });
    }
  }
#endif
}

// The settings of this build around what the environment says.
service::ServiceSettings serviceSettings(config::Settings environment) {
  service::ServiceSettings settings;
  settings.config = std::move(environment);
  settings.caFile = std::string(kBackendCAFile);
  settings.readLimit = std::chrono::milliseconds(KESTROVA_READ_LIMIT_MS);
  settings.writeLimit = std::chrono::milliseconds(KESTROVA_WRITE_LIMIT_MS);
  settings.idleLimit = std::chrono::milliseconds(KESTROVA_IDLE_LIMIT_MS);
  settings.fleetLeaseTtl = std::chrono::milliseconds(KESTROVA_FLEET_LEASE_TTL_MS);
  settings.bodyBudgetBytes = KESTROVA_BODY_BUDGET_BYTES;
  settings.replyBudgetBytes = KESTROVA_REPLY_BUDGET_BYTES;
  // A listener that fails after the start leaves the process nothing to serve.
  settings.onServerFailure = [](const Error&) {
    end_process(1, std::chrono::steady_clock::now() + kLastLinesTime);
  };
  return settings;
}

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and so in every thread started after it, so
// that only the main task's waits receive them; stop signals after the first stay pending and
// change nothing, and SIGHUP reloads the secret files instead of ending the process. Signal
// dispositions belong to the process, so this is done once, here.
sigset_t blockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that has gone away must cost a failed write, never the process.
  ::signal(SIGPIPE, SIG_IGN);
  return signals;
}

// How often the secret files are looked at: a swapped Kubernetes Secret is in force within
// this and a reload, without a signal.
constexpr Duration kSecretFileLook = std::chrono::seconds(2);

// Waits for a stop signal until `end` (none: for ever), reloading the secrets on SIGHUP and,
// when they come from files, when a file changed. True when a stop signal came.
bool waitForStop(const sigset_t& signals, service::Service& service,
                 std::optional<std::chrono::steady_clock::time_point> end) {
  for (;;) {
    auto wake = end;
    if (service.watchesSecrets()) {
      const auto look = std::chrono::steady_clock::now() + kSecretFileLook;
      if (!wake || look < *wake) wake = look;
    }
    int received = -1;
    if (!wake) {
      if (sigwait(&signals, &received) != 0) continue;
    } else {
      const auto left = std::max<Duration>(*wake - std::chrono::steady_clock::now(),
                                           Duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec timeout{static_cast<time_t>(seconds.count()),
                             static_cast<long>((left - seconds).count())};
      received = sigtimedwait(&signals, nullptr, &timeout);
      if (received < 0 && errno == EINTR) continue;
    }
    if (received == SIGHUP) {
      service.reloadSecrets("SIGHUP");
      continue;
    }
    if (received >= 0) return true;
    // A timeout: the files' look, or the end of the wait.
    if (service.watchesSecrets()) service.reloadSecretsIfChanged();
    if (end && std::chrono::steady_clock::now() >= *end) return false;
  }
}

}  // namespace

int main() {
  LiveTask main_task;
  const sigset_t signals = blockSignals();
  // Before any other thread runs: a listener handed over by systemd, whose variables are then
  // forgotten, as sd_listen_fds does.
  const Result<std::optional<int>> inherited =
      server::inherited_listener(config::getenv_text, ::getpid());
  if (inherited.ok() && inherited.value()) server::unset_listen_environment();

  logger::set_format(config::logFormatOf(config::getenv_text("KESTROVA_LOG_FORMAT")));
  config::Reading reading = config::readSettings(backendURL);
  config::logNotices(reading.notices);
  std::optional<server::ListenerEndpoint> inheritedEndpoint;
  if (inherited.ok() && inherited.value()) {
    Result<server::ListenerEndpoint> endpoint = server::listener_endpoint(*inherited.value());
    if (endpoint.ok()) inheritedEndpoint = endpoint.value();
  }
  if (!inherited.ok() || (inherited.value() && !inheritedEndpoint)) {
    KLOG("Server failed to start: %v",
         inherited.ok() ? make_error("descriptor 3 has no IPv4 or IPv6 address")
                        : inherited.error());
    end_process(1, std::chrono::steady_clock::now() + kLastLinesTime);
  }
  service::ServiceSettings settings = serviceSettings(std::move(reading.settings));
  if (inherited.value()) settings.inheritedListener = *inherited.value();
  const auto grace = settings.shutdownGrace;
  service::Service service(std::move(settings));
  logBanner(service.settings(), inheritedEndpoint);
  if (const Status started = service.start(); !started) {
    KLOG("Server failed to start: %v", started.error());
    end_process(1, std::chrono::steady_clock::now() + kLastLinesTime);
  }
  std::optional<SystemdNotifier> notifier;
  startNotifying(service, notifier);
  const auto stopping = [&notifier] {
    if (notifier) (void)notifier->send("STOPPING=1");
  };

  (void)waitForStop(signals, service, std::nullopt);
  // With a drain delay the service keeps serving, with /readyz failing, so that load
  // balancers stop sending before the listener closes; a second stop signal ends it.
  const Duration drainDelay = service.settings().drainDelay;
  stopping();
  if (drainDelay > Duration::zero()) {
    service.drain(drainDelay);
    (void)waitForStop(signals, service,
                      std::chrono::steady_clock::now() +
                          std::chrono::ceil<std::chrono::steady_clock::duration>(drainDelay));
  }

  const auto grace_end = std::chrono::steady_clock::now() + grace;
  (void)service.stop();
  end_process(0, std::max(grace_end, std::chrono::steady_clock::now() + kLastLinesTime));
}
