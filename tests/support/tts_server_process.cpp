#include "tests/support/tts_server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <thread>

#include "tests/support/vendor_sim.h"

namespace kestrova::testing {

namespace {

// On either loopback address: a server given KESTROVA_LISTEN_ADDRESS=::1 listens on that one.
bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (ok) return true;
  fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address6{};
  address6.sin6_family = AF_INET6;
  address6.sin6_port = htons(static_cast<uint16_t>(port));
  address6.sin6_addr = in6addr_loopback;
  ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address6), sizeof address6) == 0;
  ::close(fd);
  return ok;
}

const char* binary_for(ServerBuild build) {
  switch (build) {
    case ServerBuild::Default:
      return KESTROVA_TTS_SERVER_BIN;
    case ServerBuild::Simulator:
      return KESTROVA_TTS_SERVER_SIM_BIN;
    case ServerBuild::ShortLimits:
      return KESTROVA_TTS_SERVER_SHORT_LIMITS_BIN;
    case ServerBuild::ShortLeases:
      return KESTROVA_TTS_SERVER_SHORT_LEASES_BIN;
    case ServerBuild::SmallBudgets:
      return KESTROVA_TTS_SERVER_SMALL_BUDGETS_BIN;
  }
  return KESTROVA_TTS_SERVER_BIN;
}

}  // namespace

Process::Environment simulator_environment() {
  Process::Environment env = base_environment();
  env["BYTEDANCE_TTS_API_KEY"] = "test-api-key";
  env["BYTEDANCE_TTS_RESOURCE_ID"] = "test-resource";
  env["BYTEDANCE_TTS_SPEAKER"] = "test-speaker";
  return env;
}

namespace {

// Keys shorter than this may well occur in a log as ordinary text ("k", "good").
constexpr std::size_t kMinSecretLength = 8;

}  // namespace

std::vector<std::string> secrets_of(const Process::Environment& environment) {
  std::vector<std::string> secrets;
  auto add = [&](std::string key) {
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.erase(0, 1);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    if (key.size() >= kMinSecretLength) secrets.push_back(std::move(key));
  };
  if (const auto vendor = environment.find("BYTEDANCE_TTS_API_KEY"); vendor != environment.end()) {
    add(vendor->second);
  }
  if (const auto callers = environment.find("OPENAI_TTS_API_KEY"); callers != environment.end()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = callers->second.find(',', start);
      add(callers->second.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return secrets;
}

TtsServer::TtsServer(Process::Environment environment, ServerBuild build, ProcessLimits limits)
    : secrets_(secrets_of(environment)) {
  // Servers of the simulator build run three I/O threads, so that the sanitizer builds see
  // connections served at the same time on several threads; the other builds run the
  // default one thread.
  if (build == ServerBuild::Simulator && environment.count("KESTROVA_IO_THREADS") == 0) {
    // Emplaced, not assigned: GCC 12 at -O3 warns falsely (-Wrestrict) about the assignment.
    environment.emplace("KESTROVA_IO_THREADS", "3");
  }
  // The simulator builds talk to this process's simulator, wherever it listens.
  if (build != ServerBuild::Default && environment.count("KESTROVA_SIM_PORT") == 0 &&
      sim_port_for_servers() != 0) {
    environment.emplace("KESTROVA_SIM_PORT", std::to_string(sim_port_for_servers()));
  }
  const bool portOfOurChoice = environment.count("PORT") == 0;
  // A port found free can still be taken by another test process before this server binds
  // it; then the server is started again on another one. A test that names the port sees
  // the failure itself.
  for (int attempt = 0;; ++attempt) {
    if (portOfOurChoice) {
      port_ = free_port();
      environment["PORT"] = std::to_string(port_);
    } else {
      port_ = std::atoi(environment["PORT"].c_str());
    }
    process_ =
        std::make_unique<Process>(std::vector<std::string>{binary_for(build)}, environment, limits);
    if (start_listening() || !portOfOurChoice || attempt == 4 ||
        log().find(": bind: Address already in use") == std::string::npos) {
      return;
    }
  }
}

bool TtsServer::start_listening() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The banner comes before the listener; a connection proves the listener runs.
  while (!process_->wait_stderr_contains("Speaker: ", std::chrono::milliseconds(50))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no banner");
  }
  while (port_ > 0 && !accepts_connections(port_)) {
    if (process_->wait_exit(std::chrono::milliseconds(0))) return false;  // failed to listen
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("not listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TtsServer::~TtsServer() {
  const std::string log_text = log();
  const std::string out_text = process_->stdout_text();
  for (const auto& secret : secrets_) {
    EXPECT_EQ(log_text.find(secret), std::string::npos) << "the server log shows a key";
    EXPECT_EQ(out_text.find(secret), std::string::npos) << "the server output shows a key";
  }
}

bool TtsServer::wait_log(const std::string& text, std::chrono::milliseconds timeout) {
  return process_->wait_stderr_contains(text, timeout);
}

std::size_t TtsServer::log_count(const std::string& text) {
  const std::string log_text = log();
  std::size_t count = 0;
  for (auto pos = log_text.find(text); pos != std::string::npos;
       pos = log_text.find(text, pos + text.size())) {
    ++count;
  }
  return count;
}

}  // namespace kestrova::testing
