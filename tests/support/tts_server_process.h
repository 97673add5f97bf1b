// A tts_server binary started for a test on a free loopback port, with a given environment.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace kestrova::testing {

enum class ServerBuild {
  Default,      // the vendor's public endpoint (never reached by tests)
  Simulator,    // the bundled simulator: start_sim_for_server's, else KESTROVA_SIM_FIXED_PORT
  ShortLimits,  // the simulator build with short read/write/idle limits
  ShortLeases,  // the simulator build whose fleet leases live 3 s (renewed every second)
  SmallBudgets,  // the simulator build whose bodies may hold 4 MiB and replies 8 MiB in all
};

// The required backend variables with the simulator's credentials.
Process::Environment simulator_environment();

// The vendor key and the caller keys of `environment` that are long enough to be told from
// ordinary words in a log.
std::vector<std::string> secrets_of(const Process::Environment& environment);

class TtsServer {
 public:
  // Starts the server with `environment` plus PORT (a free port, unless the environment sets
  // PORT itself) and waits until it accepts connections.
  explicit TtsServer(Process::Environment environment, ServerBuild build = ServerBuild::Simulator,
                     ProcessLimits limits = {});
  // Fails the test when the log shows the vendor key or a caller key it was given (keys long
  // enough to be told from ordinary words).
  ~TtsServer();
  TtsServer(const TtsServer&) = delete;
  TtsServer& operator=(const TtsServer&) = delete;

  int port() const { return port_; }
  Process& process() { return *process_; }
  std::string log() { return process_->stderr_text(); }
  // Waits until the log holds `text` (from the start of the log).
  bool wait_log(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Number of times `text` occurs in the log now.
  std::size_t log_count(const std::string& text);

 private:
  // Waits for the banner and the listener; false when the process ended without listening.
  bool start_listening();
  int port_ = 0;
  std::vector<std::string> secrets_;
  std::unique_ptr<Process> process_;
};

// A suite whose tests share one server of the default build without backend settings.
class DefaultServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TtsServer(base_environment(), ServerBuild::Default);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline TtsServer* server_ = nullptr;
};

}  // namespace kestrova::testing
