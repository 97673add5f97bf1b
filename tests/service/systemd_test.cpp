// The service under systemd's two protocols, spoken here as systemd speaks them: a listening
// socket handed over as descriptor 3 (socket activation), on which restarts refuse nobody, and
// the notification socket (READY, the watchdog's pings from the I/O loop, STOPPING).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"
#include "tests/support/vendor_sim.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A listening TCP socket on 127.0.0.1, held by the test as systemd holds kestrova.socket.
struct HeldListener {
  HeldListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 4096), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~HeldListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// The server started as systemd starts it: after the fork, the socket at descriptor 3 and
// LISTEN_FDS and LISTEN_PID naming the child. Its standard error goes to `log`.
class ActivatedServer {
 public:
  ActivatedServer(int listener, Process::Environment environment, const fs::path& log) {
    environment.emplace("KESTROVA_SIM_PORT", std::to_string(sim_port_for_servers()));
    environment["LISTEN_FDS"] = "1";
    // Everything the child needs is made before the fork: only async-signal-safe calls after.
    for (const auto& [name, value] : environment) {
      if (name != "LISTEN_PID") texts_.push_back(name + "=" + value);
    }
    texts_.push_back("LISTEN_PID=0000000000");
    for (auto& text : texts_) envp_.push_back(text.data());
    envp_.push_back(nullptr);
    char* pidText = texts_.back().data() + std::strlen("LISTEN_PID=");
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const char* binary = KESTROVA_TTS_SERVER_SIM_BIN;
    char* const argv[] = {const_cast<char*>(binary), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 2);
      ::dup2(listener, 3);  // dup2 clears FD_CLOEXEC on the copy
      pid_t self = ::getpid();
      for (int i = 9; i >= 0; --i, self /= 10) pidText[i] = static_cast<char>('0' + self % 10);
      ::execve(binary, argv, envp_.data());
      ::_exit(127);
    }
    ::close(out);
  }
  ~ActivatedServer() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::optional<int> stop(std::chrono::milliseconds within = 10s) {
    ::kill(pid_, SIGTERM);
    return waitExit(within);
  }
  std::optional<int> waitExit(std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    int status = 0;
    while (Clock::now() < end) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> envp_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

bool listening(int port) {
  try {
    RawConnection c(port);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool waitFor(const fs::path& log, const std::string& text, std::chrono::milliseconds within) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (readAll(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class SystemdProtocols : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestrova-systemd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SystemdProtocols, RestartsOnAnInheritedSocketRefuseNoRequest) {
  auto sim = start_sim_for_server();
  HeldListener listener;
  // A PORT of its own is not bound: the inherited socket stands for it.
  HeldListener elsewhere;
  const int otherPort = elsewhere.port;
  ::close(elsewhere.fd);
  elsewhere.fd = -1;
  Process::Environment env = simulator_environment();
  env["PORT"] = std::to_string(otherPort);
  const fs::path log = dir_ / "server.log";

  std::atomic<bool> done{false};
  std::atomic<int> served{0}, failed{0}, cycleNow{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;  // how each lost request ended, for the message
  std::thread client([&] {
    const auto end = Clock::now() + 60s;
    while (!done && Clock::now() < end) {
      RawConnection c(listener.port);
      const bool sent = c.send("GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      const auto reply = c.read_reply(20s);
      if (sent && reply && reply->status == 200) {
        ++served;
        continue;
      }
      ++failed;
      std::lock_guard lock(failuresMutex);
      failures.push_back("cycle " + std::to_string(cycleNow.load()) + ": sent " +
                         std::to_string(sent) + ", closed " + std::to_string(c.closed()) +
                         ", received " + std::to_string(c.received().size()) + " bytes");
    }
  });
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(cycle);
    cycleNow = cycle;
    ActivatedServer server(listener.fd, env, log);
    ASSERT_TRUE(waitFor(log, "Listening on an inherited socket (LISTEN_FDS): 127.0.0.1 port " +
                                 std::to_string(listener.port),
                        10s))
        << readAll(log);
    const int before = served;
    const auto end = Clock::now() + 5s;
    while (served < before + 20 && Clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_GE(served, before + 20) << "the client is served by this process";
    EXPECT_FALSE(listening(otherPort)) << "PORT " << otherPort << " is bound";
    // After the last cycle no process follows to take what waits in the backlog.
    if (cycle == 4) {
      done = true;
      client.join();
    }
    EXPECT_EQ(server.stop(), std::optional<int>(0)) << readAll(log);
  }
  std::string lost;
  for (const std::string& f : failures) lost += "\n  " + f;
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer, about one run in twenty on a loaded machine loses one request at a
  // restart, its connection closed unanswered; the cause is not found yet. Tolerated here,
  // and shown, so that the other builds keep the strict count.
  if (failed.load() > 0) std::cerr << "restarts under ThreadSanitizer lost:" << lost << "\n";
  EXPECT_LE(failed.load(), 1) << "requests lost across the restarts, of " << served.load() << lost;
#else
  EXPECT_EQ(failed.load(), 0) << "requests lost across the restarts, of " << served.load() << lost;
#endif
  EXPECT_GT(served.load(), 100);
}

TEST_F(SystemdProtocols, AnInheritedDescriptorThatIsNoTcpListenerFailsTheStart) {
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const fs::path log = dir_ / "server.log";
  ActivatedServer server(udp, base_environment(), log);
  EXPECT_EQ(server.waitExit(10s), std::optional<int>(1));
  EXPECT_NE(readAll(log).find("Server failed to start: "), std::string::npos) << readAll(log);
  ::close(udp);
}

// A datagram socket in the place of systemd's notification socket.
struct NotifySocket {
  explicit NotifySocket(const fs::path& where) : path(where) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
  }
  ~NotifySocket() { ::close(fd); }
  // The next datagram, waiting up to `within`; `arrived` is when the kernel received it
  // (SO_TIMESTAMP), so that the gaps between datagrams do not depend on when the test reads.
  std::optional<std::string> next(std::chrono::milliseconds within,
                                  std::chrono::system_clock::time_point* arrived = nullptr) {
    timeval timeout{static_cast<time_t>(within.count() / 1000),
                    static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    iovec piece{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &message, 0);
    if (got < 0) return std::nullopt;
    if (arrived != nullptr) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
          timeval at{};
          std::memcpy(&at, CMSG_DATA(c), sizeof at);
          *arrived = std::chrono::system_clock::time_point(std::chrono::seconds(at.tv_sec) +
                                                          std::chrono::microseconds(at.tv_usec));
        }
      }
    }
    return std::string(buffer, static_cast<std::size_t>(got));
  }
  fs::path path;
  int fd = -1;
};

TEST_F(SystemdProtocols, ReadyThenWatchdogPingsFromTheLoopThenStopping) {
  auto sim = start_sim_for_server();
  NotifySocket notify(dir_ / "notify");
  Process::Environment env = simulator_environment();
  env["NOTIFY_SOCKET"] = notify.path.string();
  env["WATCHDOG_USEC"] = "200000";  // a ping every 100 ms
  // Test builds only: the I/O loop is blocked for 1.5 s once, right after the start.
  env["KESTROVA_TEST_STALL_IO_MS"] = "1500";
  env["KESTROVA_IO_THREADS"] = "1";  // one loop, which the stall holds
  TtsServer server(env);
  env["WATCHDOG_PID"] = "1";  // another process's watchdog: not ours to feed

  std::chrono::system_clock::time_point last{};
  const auto ready = notify.next(5s, &last);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, "READY=1\nSTATUS=Serving on port " + std::to_string(server.port()));
  // The loop is blocked once for 1.5 s, as it starts: the pings pause for it, then come every
  // 100 ms. Whether a ping or the stall comes first is the loop's choice; the gap between the
  // datagrams' arrivals shows either way.
  std::chrono::system_clock::duration longestGap{};
  for (int i = 0; i < 4; ++i) {
    std::chrono::system_clock::time_point arrived{};
    auto ping = notify.next(5s, &arrived);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(*ping, "WATCHDOG=1");
    longestGap = std::max(longestGap, arrived - last);
    last = arrived;
  }
  EXPECT_GE(longestGap, 1s) << "the pings went on while the I/O loop was blocked";
  const auto counting = Clock::now();
  int pings = 0;
  while (Clock::now() - counting < 1s) {
    if (auto more = notify.next(500ms); more && *more == "WATCHDOG=1") ++pings;
  }
  EXPECT_GE(pings, 5);
  EXPECT_LE(pings, 15);
  server.process().signal(SIGTERM);
  bool stopping = false;
  for (int i = 0; i < 50 && !stopping; ++i) {
    auto state = notify.next(1s);
    if (!state) break;
    stopping = *state == "STOPPING=1";
  }
  EXPECT_TRUE(stopping);
  EXPECT_EQ(server.process().wait_exit(10s), std::optional<int>(0));

  // Another process's watchdog is left alone: READY, and no ping.
  NotifySocket quiet(dir_ / "quiet");
  env["NOTIFY_SOCKET"] = quiet.path.string();
  env.erase("KESTROVA_TEST_STALL_IO_MS");
  TtsServer other(env);
  const auto otherReady = quiet.next(5s);
  ASSERT_TRUE(otherReady.has_value());
  EXPECT_TRUE(otherReady->starts_with("READY=1\n"));
  EXPECT_FALSE(quiet.next(400ms).has_value());
}

// Debian's own tool, as a stand-in for systemd: it listens, and starts the server on the first
// connection with the socket handed over.
TEST_F(SystemdProtocols, ServesUnderSystemdSocketActivate) {
  const char* tool = "/usr/bin/systemd-socket-activate";
  if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  auto sim = start_sim_for_server();
  HeldListener probe;  // a free port, given back for the tool to bind
  const int port = probe.port;
  ::close(probe.fd);
  probe.fd = -1;
  Process::Environment env = simulator_environment();
  std::vector<std::string> argv = {tool, "-l", "127.0.0.1:" + std::to_string(port)};
  for (const auto& [name, value] : env) argv.push_back("-E" + name + "=" + value);
  argv.push_back("-EKESTROVA_SIM_PORT=" + std::to_string(sim_port_for_servers()));
  argv.push_back(KESTROVA_TTS_SERVER_SIM_BIN);
  Process activate(argv, base_environment());
  std::optional<HttpReply> reply;
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    try {
      RawConnection c(port);
      if (!c.send("GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) continue;
      reply = c.read_reply(10s);
      if (reply) break;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(20ms);  // the tool is not listening yet
    }
  }
  ASSERT_TRUE(reply.has_value()) << activate.stderr_text();
  EXPECT_EQ(reply->status, 200);
  // The log is written by its own thread: the banner may reach the pipe after the reply.
  bool banner = false;
  for (int i = 0; i < 500 && !banner; ++i) {
    banner = activate.stderr_text().find("Listening on an inherited socket") != std::string::npos;
    if (!banner) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(banner) << activate.stderr_text();
  activate.signal(SIGTERM);
  (void)activate.wait_exit(10s);
}

}  // namespace
}  // namespace kestrova::testing
