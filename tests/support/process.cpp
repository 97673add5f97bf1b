/*
 * Spawns a child with both output streams on pipes and lets a test wait on what it prints and how
 * it ends. Two threads run pump, which appends to stdout_ and stderr_ under mutex_ and notifies
 * changed_; the text waits sleep on that condition. wait_exit reaps the child, joins both threads
 * and stores exit_status_, after which signal does nothing. The destructor kills a child not yet
 * reaped, then searches stderr_ for a sanitizer report. The free functions prepare the
 * environment, descriptor limit and port for such children.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

extern char** environ;

namespace kestrova::testing {

Process::Process(std::vector<std::string> argv, Environment environment, ProcessLimits limits)
    : program_(argv.at(0)) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps these four descriptors out of other children. The copies that dup2 makes on 1
  // and 2 lack the flag, so this child keeps just those.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (limits.stderr_pipe_bytes && ::fcntl(err_pipe[0], F_SETPIPE_SZ, *limits.stderr_pipe_bytes) < 0) {
    throw std::runtime_error(std::string("F_SETPIPE_SZ: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<char*> env;
  // Pointers are taken once env_text is full, since its growth could move the strings.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  // The parent's write ends close next; while one stayed open, pump would wait for an end of file
  // that never comes.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  // posix_spawn returns once the child has exec'd, before the program can have accepted
  // anything, so a limit set now is in force for everything the test then does to it.
  if (limits.open_files) {
    const rlimit limit{*limits.open_files, *limits.open_files};
    if (::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) != 0) {
      // Saved first, because the cleanup calls may overwrite errno.
      const std::string reason = std::strerror(errno);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      throw std::runtime_error("prlimit RLIMIT_NOFILE: " + reason);
    }
  }
  // The threads start after the last throw above: a constructor that throws runs no destructor of
  // its own class, and destroying a joinable std::thread ends the program. Each pump closes its
  // own read end.
  stdout_reader_ = std::thread([this, fd = out_pipe[0]] { pump(fd, &stdout_); });
  stderr_reader_ = std::thread([this, fd = err_pipe[0]] { pump(fd, &stderr_); });
}

Process::~Process() {
  // A paused reader would never finish, and the joins below would hang.
  resume_stderr();
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(std::chrono::seconds(10));
  }
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  const std::string report = sanitizer_report(stderr_);
  if (!report.empty()) ADD_FAILURE() << program_ << " (pid " << pid_ << ") reported:\n" << report;
}

void Process::pump(int fd, std::string* sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::unique_lock lock(mutex_);
    sink->append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
    // A pause takes effect here, after the bytes are stored. The wait releases mutex_, so the
    // stdout reader and the test go on.
    if (sink == &stderr_) changed_.wait(lock, [this] { return !stderr_paused_; });
  }
  ::close(fd);
}

void Process::signal(int signal_number) {
  // A reaped pid may already belong to another process, so nothing is sent once the status is
  // known.
  if (!exit_status_) ::kill(pid_, signal_number);
}

bool Process::wait_stderr(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // done runs with mutex_ held and sees all text captured since the start, so a match from before
  // the call counts at once. It must not call stderr_text(), which would lock mutex_ again.
  return changed_.wait_for(lock, timeout, [&] { return done(stderr_); });
}

bool Process::wait_stdout(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return done(stdout_); });
}

bool Process::wait_stderr_contains(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_stderr([&](const std::string& s) { return s.find(text) != std::string::npos; },
                     timeout);
}

void Process::pause_stderr() {
  std::lock_guard lock(mutex_);
  stderr_paused_ = true;
}

void Process::resume_stderr() {
  std::lock_guard lock(mutex_);
  stderr_paused_ = false;
  changed_.notify_all();
}

std::string Process::stderr_text() {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::string Process::stdout_text() {
  std::lock_guard lock(mutex_);
  return stdout_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL gives -9.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      resume_stderr();
      // Everything the child wrote is captured once its pipes reach their end.
      if (stdout_reader_.joinable()) stdout_reader_.join();
      if (stderr_reader_.joinable()) stderr_reader_.join();
      return exit_status_;
    }
    // Checked after waitpid, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Process::Environment base_environment() {
  Process::Environment env;
  for (const char* name :
       {"PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  if (env.find("PATH") == env.end()) env["PATH"] = "/usr/bin:/bin";
  return env;
}

unsigned long raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The limit is read back after the raise, so a refused one returns the old value.
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

std::string sanitizer_report(const std::string& output) {
  static constexpr std::string_view kMarks[] = {
      "WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
      ": runtime error: ",  // UndefinedBehaviorSanitizer
  };
  // npos is the largest size_t, so min passes over absent marks: npos, 120, npos and 300 give 120.
  std::size_t first = std::string::npos;
  for (const auto mark : kMarks) first = std::min(first, output.find(mark));
  if (first == std::string::npos) return {};
  // Backs up to the start of the line, so the report keeps the text before the mark; on the first
  // line that is offset 0.
  const auto line = output.rfind('\n', first);
  constexpr std::size_t kLimit = 16384;  // a report's stacks, not a whole log
  return output.substr(line == std::string::npos ? 0 : line + 1, kLimit);
}

int free_port() {
  // Ports below the kernel's ephemeral range (32768 and up by default) are never taken by the
  // client side of a connection, so a port found free here stays free for the listener that
  // the test starts next, however many connections run beside it. The range holds none of the
  // project's fixed ports (8080, 6379, the simulator's 29443), so a test never takes the port
  // that a simulator started beside it (or the quick start's) is about to listen on.
  static constexpr int kFirst = 10000;
  static constexpr int kCount = 10000;
  static_assert(KESTROVA_SIM_FIXED_PORT < kFirst || KESTROVA_SIM_FIXED_PORT >= kFirst + kCount,
                "the simulator's fixed port lies in the range of test ports");
  static std::mutex mutex;
  // Seeding by pid gives test processes running side by side different sequences; the product
  // wraps at 32 bits.
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) * 2654435761u);
  std::lock_guard lock(mutex);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = kFirst + static_cast<int>(rng() % kCount);
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // With V6ONLY off, binding the any address covers IPv4 too, so a port taken in either family
    // is rejected.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw std::runtime_error("no free port found");
}

}  // namespace kestrova::testing
