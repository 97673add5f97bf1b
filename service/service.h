// The running service as one object: it owns every part the requests use (the settings, the
// vendor client and its pools, the limiter, the gate, the workers, the statistics and
// metrics, the shared limits, the router and the HTTP server), builds them from one settings
// value, starts the server and stops everything in order. Nothing of it is process-wide, so
// several services may run in one process, each with its own state.
//
// Build, start and stop on one thread (the main task); the server's threads and the workers
// are started by `start` and have all ended when `stop` or the destructor returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"
#include "config/config.h"

namespace kestrova::service {

struct ServiceSettings {
  // What the environment said (config::readSettings).
  config::Settings config;
  // The certificates the vendor's must chain to; empty: the system store.
  std::string caFile;
  // The server's per-exchange limits (server/http_server.h).
  Duration readLimit = std::chrono::seconds(15);
  Duration writeLimit = std::chrono::seconds(15);
  Duration idleLimit = std::chrono::seconds(60);
  // A fleet lease expires this long after it was taken or last renewed (renewed every third).
  Duration fleetLeaseTtl = std::chrono::seconds(15);
  // Bytes that request bodies being read, and replies waiting to be written, may hold across
  // all connections; past either, new speech requests get the busy reply. One client's
  // replies may hold a quarter of the reply budget at most.
  std::size_t bodyBudgetBytes = std::size_t{32} << 20;
  std::size_t replyBudgetBytes = std::size_t{256} << 20;
  // A listening socket handed over by systemd, served instead of PORT; -1: none.
  int inheritedListener = -1;
  // How long `stop` lets requests in progress finish.
  Duration shutdownGrace = std::chrono::seconds(5);
  // The clock of the rate limiter and of the synthesis timings; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Called on a server thread when the listener fails after a successful start (a fatal
  // accept error); empty: only its log line.
  std::function<void(const Error&)> onServerFailure;
};

class Service {
 public:
  // Builds every part; the shared limits (when configured) are started here, with their log
  // lines. Serves nothing until `start`.
  explicit Service(ServiceSettings settings);
  // Stops what still runs without a grace, and destroys the parts in reverse order.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the listener and serves; the error is the listener's. Once only.
  Status start();

  // The listener's port (the system's choice when the settings' port is "0"); 0 before start.
  unsigned short port() const;

  // The secret files (config/secret_files.h): whether any is set, a reload of them (`why`
  // names its cause in the log line), and a reload when one of them changed. Blocking file
  // reads: the main task only.
  bool watchesSecrets() const;
  void reloadSecrets(std::string_view why);
  void reloadSecretsIfChanged();

  // Runs `task` on the server's I/O loop every `period`, or once; after start only (see
  // server::HttpServer::every).
  void every(Duration period, std::function<void()> task);
  void post(std::function<void()> task);

  // The start of a drain, for `delay` before the stop: the service keeps accepting and serving,
  // but says it is about to stop (the phase is draining, so /readyz answers 503), with its log
  // line. Nothing happens after a stop.
  void drain(Duration delay);

  // The graceful shutdown: stop accepting, close idle connections, let requests in progress
  // finish for up to the grace, with its log lines; then every part is destroyed, the server
  // first and then what it calls. The error says the grace ran out. Once only; afterwards the
  // service only awaits its destruction.
  Status stop();

  const config::Settings& settings() const;

 private:
  struct Members;
  void destroy();

  std::unique_ptr<Members> members_;
};

}  // namespace kestrova::service
