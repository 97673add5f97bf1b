#include "tests/support/tts_server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kestrova::testing {

namespace {

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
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

TtsServer::TtsServer(Process::Environment environment, ServerBuild build) {
  if (environment.count("PORT") == 0) {
    port_ = free_port();
    environment["PORT"] = std::to_string(port_);
  } else {
    port_ = std::atoi(environment["PORT"].c_str());
  }
  process_ = std::make_unique<Process>(std::vector<std::string>{binary_for(build)}, environment);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The banner comes before the listener; a connection proves the listener runs.
  while (!process_->wait_stderr_contains("Speaker: ", std::chrono::milliseconds(50))) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no banner");
  }
  while (port_ > 0 && !accepts_connections(port_)) {
    if (process_->wait_exit(std::chrono::milliseconds(0))) return;  // failed to listen
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("not listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
