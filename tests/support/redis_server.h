// A redis-server from Debian, started for a test on a free loopback port with persistence
// off, and stopped (killed) when the object goes. It can be paused (SIGSTOP), resumed, killed
// and started again on the same port, for tests of a store that fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kestrova::testing {

class RedisServer {
 public:
  // `extra`: more redis-server options, such as {"--requirepass", "secret"}.
  explicit RedisServer(std::vector<std::string> extra = {});
  ~RedisServer();

  int port() const { return port_; }
  std::string url(int db = 0) const;

  void pause();    // SIGSTOP: it holds its connections and answers nothing
  void resume();   // SIGCONT
  void kill();     // SIGKILL, and waits for the end
  void restart();  // starts again on the same port (after kill)

  // One command through redis-cli (a test's own look at the store), its output trimmed.
  std::string cli(const std::vector<std::string>& args) const;

 private:
  void start();

  int port_ = 0;
  std::vector<std::string> extra_;
  std::unique_ptr<Process> process_;
};

}  // namespace kestrova::testing
