// The notifier against real AF_UNIX datagram sockets that stand in for the service manager:
// a path in a temporary folder and abstract names, each at its longest, must receive every
// state exactly as sent; names that no unix address can hold are refused when the notifier
// is made; a send to nobody, or to a manager that has stopped reading, fails at once as a
// value; sends from several threads arrive whole. Then the watchdog's reading of its variables.
#include "common/systemd_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::systemd_notify_test {
namespace {

using namespace std::chrono_literals;

using Table = std::map<std::string, std::string>;

std::function<std::string(const char*)> lookup_in(Table table) {
  return [table = std::move(table)](const char* name) {
    const auto found = table.find(name);
    return found == table.end() ? std::string() : found->second;
  };
}

constexpr std::size_t kSunPath = sizeof(sockaddr_un{}.sun_path);

// A datagram socket bound where a notifier will send: the manager's end.
class Receiver {
 public:
  // `name` as NOTIFY_SOCKET spells it: "/path" or "@abstract".
  explicit Receiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    std::size_t size = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      address.sun_path[0] = '\0';  // abstract: exactly the name's bytes, no NUL after them
    } else {
      size += 1;  // a path: with its NUL (zeroed above), when it leaves room for one
      if (size > sizeof(address)) size = sizeof(address);
    }
    bound_ =
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(size)) == 0;
    if (!bound_) bind_error_ = std::strerror(errno);
  }
  ~Receiver() { close(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool bound() const { return bound_; }
  const std::string& bind_error() const { return bind_error_; }
  int fd() const { return fd_; }

  // The next datagram, waiting at most `limit`; nullopt when none came.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 5s) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string buffer(65536, '\0');
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string bind_error_;
};

class SystemdNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-notify-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // A path in the temporary folder whose whole text is `length` bytes (nullopt when the
  // folder's own path is too long for it).
  std::optional<std::string> path_of_length(std::size_t length) const {
    const std::string prefix = dir_.string() + "/s";
    if (prefix.size() > length) return std::nullopt;
    return prefix + std::string(length - prefix.size(), 'p');
  }

  // An abstract name of `length` bytes after the "@", unique to this process and call.
  static std::string abstract_name(std::size_t length) {
    static std::atomic<int> serial{0};
    std::string name =
        "@kestrova-notify-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + "-";
    name.resize(length + 1, 'a');
    return name;
  }

  std::filesystem::path dir_;
};

TEST_F(SystemdNotifierTest, EachStateArrivesWholeAndAlone) {
  struct Case {
    const char* what;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"short path", dir_.string() + "/notify"},
      {"path of 107 bytes, the longest with its NUL", path_of_length(kSunPath - 1)},
      {"short abstract name", abstract_name(12)},
      {"abstract name filling sun_path", abstract_name(kSunPath - 1)},
  };
  const std::vector<std::string> states = {"READY=1\nSTATUS=Serving on 127.0.0.1:8080",
                                           "WATCHDOG=1", "STATUS=ünïcode and\ttabs\nSTOPPING=1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.name) {
      ADD_FAILURE() << "the temporary folder's path is too long for this case: " << dir_;
      continue;
    }
    Receiver manager(*c.name);
    ASSERT_TRUE(manager.bound()) << *c.name << ": " << manager.bind_error();
    auto made = SystemdNotifier::from_environment(lookup_in({{"NOTIFY_SOCKET", *c.name}}));
    ASSERT_TRUE(made.ok()) << made.error().message;
    ASSERT_TRUE(made.value().has_value());
    const SystemdNotifier& notifier = *made.value();
    for (const auto& state : states) {
      const Status sent = notifier.send(state);
      ASSERT_TRUE(sent.ok()) << sent.error().message;
      EXPECT_EQ(manager.receive(), state);
    }
    EXPECT_EQ(manager.receive(50ms), std::nullopt) << "no more datagrams than sends";
  }
}

TEST_F(SystemdNotifierTest, NamesNoUnixAddressHoldsAreRefusedAtTheStart) {
  auto unset = SystemdNotifier::from_environment(lookup_in({}));
  ASSERT_TRUE(unset.ok()) << unset.error().message;
  EXPECT_FALSE(unset.value().has_value()) << "no NOTIFY_SOCKET, no notifier";

  const auto too_long_path = path_of_length(kSunPath);
  ASSERT_TRUE(too_long_path.has_value());
  const std::string cases[] = {
      *too_long_path,           // no room left for its NUL
      abstract_name(kSunPath),  // one byte more than sun_path holds after its NUL
      "run/systemd/notify",     // relative
      "@",                      // an abstract name of nothing
      "vsock:2:1234",           // not a unix socket
  };
  for (const auto& name : cases) {
    const auto made = SystemdNotifier::from_environment(lookup_in({{"NOTIFY_SOCKET", name}}));
    ASSERT_FALSE(made.ok()) << name;
    EXPECT_EQ(made.error().message.rfind("NOTIFY_SOCKET=" + name + ": ", 0), 0u)
        << made.error().message;
  }
}

TEST_F(SystemdNotifierTest, SendingToNobodyFailsAsAValue) {
  // A socket file whose owner has gone: the manager has stopped.
  const std::string stale = dir_.string() + "/stale";
  {
    Receiver gone(stale);
    ASSERT_TRUE(gone.bound()) << gone.bind_error();
  }
  const std::string names[] = {dir_.string() + "/never-bound", stale, abstract_name(20)};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto made = SystemdNotifier::from_environment(lookup_in({{"NOTIFY_SOCKET", name}}));
    ASSERT_TRUE(made.ok()) << made.error().message;
    ASSERT_TRUE(made.value().has_value());
    const Status sent = made.value()->send("READY=1");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, ErrorKind::transport);
    EXPECT_NE(sent.error().message.find(name), std::string::npos) << sent.error().message;
  }
}

TEST_F(SystemdNotifierTest, AManagerThatStopsReadingNeverStallsTheSender) {
  const std::string name = abstract_name(24);
  Receiver manager(name);
  ASSERT_TRUE(manager.bound()) << manager.bind_error();
  auto made = SystemdNotifier::from_environment(lookup_in({{"NOTIFY_SOCKET", name}}));
  ASSERT_TRUE(made.ok()) << made.error().message;
  const SystemdNotifier& notifier = *made.value();

  // The manager's queue holds a few datagrams (net.unix.max_dgram_qlen); far more are sent.
  constexpr int kSends = 5000;
  auto sending = std::async(std::launch::async, [&] {
    std::optional<Error> first_failure;
    for (int i = 0; i < kSends && !first_failure; ++i) {
      if (Status sent = notifier.send("WATCHDOG=1"); !sent) first_failure = sent.error();
    }
    return first_failure;
  });
  if (sending.wait_for(10s) != std::future_status::ready) {
    manager.close();  // wakes a sender blocked on the full queue, so that the thread ends
    sending.wait();
    FAIL() << "send blocked on a manager that does not read";
  }
  const auto failure = sending.get();
  ASSERT_TRUE(failure.has_value()) << kSends << " datagrams queued at a manager that never reads";
  EXPECT_EQ(failure->kind, ErrorKind::transport);
  EXPECT_NE(manager.receive(), std::nullopt) << "what was queued before the failure arrived";
}

TEST_F(SystemdNotifierTest, SendsFromSeveralThreadsArriveWhole) {
  const std::string name = dir_.string() + "/notify";
  Receiver manager(name);
  ASSERT_TRUE(manager.bound()) << manager.bind_error();
  auto made = SystemdNotifier::from_environment(lookup_in({{"NOTIFY_SOCKET", name}}));
  ASSERT_TRUE(made.ok()) << made.error().message;
  const SystemdNotifier& notifier = *made.value();

  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Long enough that a datagram cut or mixed with another's would show.
  const auto state_of = [](int thread, int i) {
    return "STATUS=thread " + std::to_string(thread) + " state " + std::to_string(i) + "\n" +
           std::string(200, static_cast<char>('a' + thread));
  };
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) expected.insert(state_of(t, i));
  }
  std::multiset<std::string> received;
  std::thread reader([&] {
    while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
      if (auto datagram = manager.receive(100ms)) received.insert(std::move(*datagram));
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string state = state_of(t, i);
        // The queue may be full for a moment while the reader catches up.
        while (!notifier.send(state) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  for (auto& sender : senders) sender.join();
  reader.join();
  EXPECT_EQ(received, std::multiset<std::string>(expected.begin(), expected.end()));
}

TEST(WatchdogInterval, HalfTheManagersTimeoutWhenItWatchesThisProcess) {
  constexpr pid_t self = 4242;
  using Usec = std::chrono::microseconds;
  struct Case {
    Table environment;
    std::optional<Usec> interval;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"WATCHDOG_PID", "4242"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "30000000"}}, Usec(15'000'000)},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "4242"}}, Usec(15'000'000)},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "4243"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "abc"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "30000000"}, {"WATCHDOG_PID", "-4242"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "0"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "abc"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "-30000000"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "30s"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "99999999999999999999"}}, std::nullopt},
      {{{"WATCHDOG_USEC", "1000001"}}, Usec(500'000)},
      {{{"WATCHDOG_USEC", "1"}}, Usec(1)},
      {{{"WATCHDOG_USEC", "9223372036854775807"}}, Usec(4611686018427387903)},
      {{{"WATCHDOG_USEC", "9223372036854775808"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.environment) shown += name + "=" + value + " ";
    EXPECT_EQ(watchdog_interval(lookup_in(c.environment), self), c.interval) << shown;
  }
}

}  // namespace
}  // namespace kestrova::systemd_notify_test
