// A child process for tests: started with its own argument list and environment, its standard
// output and standard error captured by background threads, waited for with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::testing {

// Resource limits a child gets on top of the ones it inherits from the test.
struct ProcessLimits {
  std::optional<unsigned long> open_files;  // RLIMIT_NOFILE, soft and hard
  // Capacity of the pipe on its standard error (F_SETPIPE_SZ), so that a test can fill it
  // with a few lines.
  std::optional<int> stderr_pipe_bytes = std::nullopt;
};

class Process {
 public:
  using Environment = std::map<std::string, std::string>;

  // Starts `argv[0]` with exactly `environment` (nothing inherited) and `limits`. Aborts the
  // test on failure.
  Process(std::vector<std::string> argv, Environment environment, ProcessLimits limits = {});
  // Kills the child if it still runs. A sanitizer report in its standard error fails the
  // running test: a server under test is usually killed, so its exit status would not tell.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signal_number);

  // Waits until the captured standard error (or output) satisfies `done`; false on timeout.
  bool wait_stderr(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds timeout);
  bool wait_stdout(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds timeout);
  bool wait_stderr_contains(const std::string& text, std::chrono::milliseconds timeout);

  // While paused, nothing more is read from the child's standard error (a read already
  // under way completes), so the child's writes to it block once the pipe is full: a log
  // reader that has stalled.
  void pause_stderr();
  void resume_stderr();

  std::string stderr_text();
  std::string stdout_text();

  // The exit status, or the negated signal number; nullopt when it has not ended in time.
  // Once it has ended, everything it wrote is in stdout_text() and stderr_text().
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  void pump(int fd, std::string* sink);

  std::string program_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stderr_paused_ = false;
  std::string stdout_;
  std::string stderr_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

// The environment a test process normally gets: PATH, TZ and HOME of the test, nothing else.
Process::Environment base_environment();

// Raises this process's own RLIMIT_NOFILE soft limit to its hard limit (children started
// afterwards inherit it); returns the soft limit now in force.
unsigned long raise_open_files_limit();

// The first sanitizer report (ASan, LSan, TSan, UBSan) in a process's standard error, from its
// first line on, or empty when there is none.
std::string sanitizer_report(const std::string& output);

// A TCP port from 10000 to 19999 (below the ephemeral range, and holding none of the
// project's fixed ports) that was free on every local address a moment ago. Only for servers
// that cannot report the port they bound: the simulator listens on port 0 and says which.
int free_port();

}  // namespace kestrova::testing
