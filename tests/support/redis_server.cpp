/*
 * Runs a redis-server as a child Process and lets a test freeze, kill and restart it. The port is
 * picked once in the constructor, so url() and cli() keep pointing at the same place across a
 * restart. start returns once the server's log says it accepts connections, and throws if that
 * takes over ten seconds.
 */
#include "tests/support/redis_server.h"

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"

namespace kestrova::testing {

RedisServer::RedisServer(std::vector<std::string> extra) : extra_(std::move(extra)) {
  port_ = free_port();
  start();
}

RedisServer::~RedisServer() {
  if (process_) process_->signal(SIGKILL);
}

std::string RedisServer::url(int db) const {
  return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
}

void RedisServer::start() {
  std::vector<std::string> argv{KESTROVA_REDIS_SERVER_BIN,
                                "--port",
                                std::to_string(port_),
                                "--bind",
                                "127.0.0.1",
                                "--save",
                                "",
                                "--appendonly",
                                "no",
                                "--protected-mode",
                                "no"};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  process_ = std::make_unique<Process>(argv, base_environment());
  if (!process_->wait_stdout(
          [](const std::string& out) {
            return out.find("Ready to accept connections") != std::string::npos;
          },
          std::chrono::seconds(10))) {
    throw std::runtime_error("redis-server did not start: " + process_->stdout_text());
  }
}

// The kernel still completes new connections while the server is stopped, so clients wait for
// replies instead of being refused at once.
void RedisServer::pause() {
  process_->signal(SIGSTOP);
}
void RedisServer::resume() {
  process_->signal(SIGCONT);
}

void RedisServer::kill() {
  process_->signal(SIGKILL);
  (void)process_->wait_exit(std::chrono::seconds(5));
}

void RedisServer::restart() {
  // The old Process goes first, which kills and reaps it; start alone would launch the new server
  // while the old one still held the port.
  process_.reset();
  start();
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::string command = "redis-cli -h 127.0.0.1 -p " + std::to_string(port_);
  // Quotes keep an argument with blanks whole: the value a b reaches redis-cli as one word.
  for (const auto& a : args) command += " '" + a + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
      out.append(buffer.data(), n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace kestrova::testing
