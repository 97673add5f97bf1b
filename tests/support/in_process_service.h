// A whole service in the test process: built from an environment table (never the process's
// own environment), listening on an ephemeral loopback port, talking to a vendor simulator
// on its port, with the logger's lines captured in memory. Tests reach it over HTTP as they
// reach a spawned server, but without a process of its own, so they also run under the
// sanitizers in one process. Test executables that use it link kestrova_service.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"
#include "config/config.h"
#include "service/service.h"
#include "tests/support/process.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {

// Every line the process's logger writes while it lives, in memory. The logger's sink is the
// process's, so one capture at a time; it restores standard error when destroyed.
class LogLines {
 public:
  LogLines() {
    logger::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      text_.append(line);
      changed_.notify_all();
    });
  }
  ~LogLines() { logger::set_sink({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The whole log so far, as a spawned server's standard error would hold it.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t count(const std::string& needle) {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(needle); at != std::string::npos;
         at = all.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }
  // Waits until the log holds `needle`.
  bool wait_for(const std::string& needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_until([&](const std::string& all) { return all.find(needle) != std::string::npos; },
                      timeout);
  }
  // Waits until `done` holds for the whole log.
  bool wait_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(text_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

struct InProcessOptions {
  // The settings as a server's environment would give them; PORT defaults to "0" (a free
  // port), and the listener takes every local address, as a spawned server's does.
  Process::Environment environment = simulator_environment();
  // Capture the logger's lines (one service at a time may).
  bool capture_log = true;
  // Anything else the program's build would set (limits, grace, clock).
  std::function<void(service::ServiceSettings&)> adjust;
};

class InProcessService {
 public:
  // Builds and starts a service whose vendor is the simulator on `sim_port`.
  explicit InProcessService(int sim_port, InProcessOptions options = {})
      : secrets_(secrets_of(options.environment)) {
    if (options.capture_log) log_ = std::make_unique<LogLines>();
    Process::Environment env = std::move(options.environment);
    env.try_emplace("PORT", "0");
    // Three I/O threads, as the spawned simulator builds run, so that the sanitizers see
    // connections served on several threads at once.
    env.try_emplace("KESTROVA_IO_THREADS", "3");
    const std::string url =
        "https://127.0.0.1:" + std::to_string(sim_port) + "/api/v3/tts/unidirectional";
    service::ServiceSettings settings;
    const auto vendorURL = [&url] { return config::VendorURL{url, {}}; };
    const auto lookup = [&env](const char* name) {
      const auto found = env.find(name);
      return found == env.end() ? std::string() : found->second;
    };
    config::Reading reading = config::readSettings(vendorURL, lookup);
    config::logNotices(reading.notices);
    settings.config = std::move(reading.settings);
    settings.caFile = VendorSim::ca_file();
    if (options.adjust) options.adjust(settings);
    service_ = std::make_unique<service::Service>(std::move(settings));
    const Status started = service_->start();
    if (!started) ADD_FAILURE() << "the service did not start: " << started.error().message;
    port_ = service_->port();
  }
  // Stops what still runs, and fails the test when the log shows a key it was given.
  // The same with only an environment of its own.
  InProcessService(int sim_port, Process::Environment environment)
      : InProcessService(sim_port, with_environment(std::move(environment))) {}
  ~InProcessService() {
    service_.reset();
    if (!log_) return;
    const std::string text = log_->text();
    for (const auto& secret : secrets_) {
      EXPECT_EQ(text.find(secret), std::string::npos) << "the service log shows a key";
    }
  }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  int port() const { return port_; }
  // The graceful stop; the service is gone afterwards.
  Status stop() { return service_->stop(); }
  // The captured log (only with capture_log), as a spawned server's tests read theirs.
  std::string log() { return log_->text(); }
  bool wait_log(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return log_->wait_for(text, timeout);
  }
  std::size_t log_count(const std::string& text) { return log_->count(text); }
  bool wait_log_where(const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout) {
    return log_->wait_until(done, timeout);
  }

 private:
  static InProcessOptions with_environment(Process::Environment environment) {
    InProcessOptions options;
    options.environment = std::move(environment);
    return options;
  }

  std::vector<std::string> secrets_;
  std::unique_ptr<LogLines> log_;  // before the service, so that it captures its last lines
  std::unique_ptr<service::Service> service_;
  int port_ = 0;
};

// The options of the short-limit server build: reads 1.5 s, writes 2.5 s, idles 2 s.
inline InProcessOptions short_limits(Process::Environment environment) {
  InProcessOptions options;
  options.environment = std::move(environment);
  options.adjust = [](service::ServiceSettings& settings) {
    settings.readLimit = std::chrono::milliseconds(1500);
    settings.writeLimit = std::chrono::milliseconds(2500);
    settings.idleLimit = std::chrono::milliseconds(2000);
  };
  return options;
}

// A suite whose tests share one service without backend settings (so with the configuration
// error, and no vendor it would call), as DefaultServerSuite shares a spawned one.
class InProcessDefaultSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new InProcessService(0, base_environment()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline InProcessService* server_ = nullptr;
};

}  // namespace kestrova::testing
