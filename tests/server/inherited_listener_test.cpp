// Socket activation as the service manager hands it over. The environment alone decides
// whether a listener is inherited at all and whether its variables make sense; those cases
// run here. Whatever sits at descriptor 3 decides the rest: each of those cases runs in a
// forked child, which puts its socket (or nothing) at 3 and reports back through a pipe, so
// that the descriptor 3 of this test process, whatever it is, is never touched.
#include "server/inherited_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrova::inherited_listener_test {
namespace {

using namespace std::chrono_literals;
using server::inherited_listener;
using server::listener_endpoint;

using Table = std::map<std::string, std::string>;

// The table is moved into the returned function, which therefore owns it and can outlive the
// caller's copy. A name that is missing gives an empty string, so unset and set-to-empty look the
// same to inherited_listener, just as with from_environment further down.
std::function<std::string(const char*)> lookup_in(Table table) {
  return [table = std::move(table)](const char* name) {
    const auto found = table.find(name);
    return found == table.end() ? std::string() : found->second;
  };
}

// Flattens the three possible results into one line of text, so that a table row can hold the
// expected outcome as a string and a forked child can send it through the pipe. A value of 3 gives
// "descriptor 3", an empty optional gives "none".
std::string outcome_text(const Result<std::optional<int>>& read) {
  if (!read.ok()) return "error: " + read.error().message;
  if (!read.value()) return "none";
  return "descriptor " + std::to_string(*read.value());
}

// Reads errno at the moment of the call, so it has to run before anything else that may overwrite
// errno.
std::string errno_text() {
  return std::strerror(errno);
}

// A socket bound to the loopback address of `family`, port 0; -1 (errno kept) on failure.
int loopback_socket(int family, int type, bool listening) {
  const int fd = ::socket(family, type, 0);
  if (fd < 0) return -1;
  // Zeroed storage leaves the port at 0, which makes the kernel choose a free one; parallel runs
  // therefore don't collide.
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    size = sizeof(sockaddr_in6);
  }
  // The length has to be that of the chosen family's structure, not of sockaddr_storage. The short
  // circuit means listen is tried only after a successful bind, and errno belongs to whichever of
  // the two failed.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      (listening && ::listen(fd, 8) != 0)) {
    // close may change errno, and callers turn it into text only after this function has returned.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A listening AF_UNIX stream socket on an abstract name the kernel picks (no file to clean up).
int unix_listener() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Passing only the size of the family field, with no path, is what asks Linux to pick the
  // abstract name.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sa_family_t)) != 0 ||
      ::listen(fd, 8) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Whether a client that connects to where listener_endpoint says `fd` listens is accepted on
// `fd`: "accepts", or what went wrong.
std::string accepts_at_endpoint(int fd) {
  const auto endpoint = listener_endpoint(fd);
  if (!endpoint.ok()) return "no endpoint: " + endpoint.error().message;
  const auto& at = endpoint.value();
  sockaddr_storage address{};
  socklen_t size = 0;
  int parsed = 0;
  // Any family other than AF_INET is handled as IPv6 here.
  if (at.family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(at.port);
    parsed = ::inet_pton(AF_INET, at.address.c_str(), &v4->sin_addr);
    size = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(at.port);
    parsed = ::inet_pton(AF_INET6, at.address.c_str(), &v6->sin6_addr);
    size = sizeof(sockaddr_in6);
  }
  // inet_pton returns 1 only for a numeric address of the given family, so a host name or an empty
  // address ends here instead of reaching connect.
  if (parsed != 1) return "address text not numeric: " + at.address;
  const int client = ::socket(at.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return "socket: " + errno_text();
  std::string verdict = "accepts";
  // One thread can play both sides, because the kernel completes the connection into the listen
  // backlog before anyone accepts it. The poll limits the wait to 5 s, where a bare accept on a
  // blocking socket could hang the test.
  pollfd waiting{fd, POLLIN, 0};
  if (::connect(client, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    verdict = "connect to " + at.address + ":" + std::to_string(at.port) + ": " + errno_text();
  } else if (::poll(&waiting, 1, 5000) != 1) {
    verdict = "no connection to accept on descriptor " + std::to_string(fd);
  } else if (const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); accepted < 0) {
    verdict = "accept: " + errno_text();
  } else {
    ::close(accepted);
  }
  ::close(client);
  return verdict;
}

// Runs `body` in a forked child, where it may rearrange descriptors as it likes, and gives
// back the text it returned, or what went wrong with the child. One that has not finished
// within 10 s is killed.
std::string in_child(const std::function<std::string()>& body) {
  // The child's text travels through a pipe, and the end of the file tells the parent that it is
  // complete. Reading and reaping share one deadline, so a stuck child costs about 10 s in total.
  // Failures of this machinery start with "runner: ", which keeps them apart from the "setup: "
  // texts of place_at_3.
  int ends[2];
  if (::pipe(ends) != 0) return "runner: pipe: " + errno_text();
  // Both ends above 3, which the child rearranges.
  const int read_end = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
  // F_DUPFD_CLOEXEC takes the lowest free number from 10 up, so a later dup2 onto 3, or a close of
  // 3, cannot hit the pipe. The low-numbered originals are then closed, leaving one descriptor for
  // each end.
  const int write_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
  ::close(ends[0]);
  ::close(ends[1]);
  if (read_end < 0 || write_end < 0) return "runner: F_DUPFD_CLOEXEC: " + errno_text();
  const pid_t child = ::fork();
  if (child < 0) return "runner: fork: " + errno_text();
  if (child == 0) {
    ::close(read_end);
    std::string text;
    // An exception must not leave this block: it would unwind into the child's copy of the test
    // runner, which would then carry on with the tests a second time.
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    // A write to a pipe may take only part of the text, so the loop continues from what has been
    // accepted. An empty text skips it and the parent sees just the end of the file.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t wrote = ::write(write_end, text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) ::_exit(2);
      done += static_cast<std::size_t>(wrote);
    }
    ::_exit(0);  // no atexit handlers, no flush of the parent's buffered output
  }
  ::close(write_end);
  // The parent's own write end has to be closed by now; while it stayed open, read would never
  // report the end of the file.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Clamped at 0 because poll takes a negative timeout as a wait without limit.
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
  };
  std::string text;
  bool finished = false;
  while (!finished && left_ms() > 0) {
    pollfd waiting{read_end, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    // Zero is a timeout, below zero an error; either way finished stays false and the text read so
    // far is not returned.
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t got = ::read(read_end, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      finished = true;  // end of file: the child has written all and is exiting
    } else {
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(read_end);
  int status = 0;
  pid_t waited = 0;
  // The end of the file comes slightly before the child can be reaped, so the exit is polled for
  // with what is left of the same deadline.
  while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 && left_ms() > 0) {
    std::this_thread::sleep_for(5ms);
  }
  // Still 0 means that the child is running. SIGKILL cannot be caught, so the blocking waitpid
  // after it returns and leaves no zombie.
  if (waited == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return "runner: the child did not finish within 10 s";
  }
  // The text counts only if the pipe was read to its end and the child exited with 0. The number
  // reported is the raw wait status: on Linux, the _exit(2) of a failed write shows as 512.
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "runner: the child ended with status " + std::to_string(status);
  }
  return text;
}

// `fd` becomes descriptor 3, inheritable, as a service manager leaves it after exec.
std::string place_at_3(int fd) {
  if (fd < 0) return "setup: " + errno_text();
  // A descriptor that already is 3 must be left alone, since closing it would undo the setup.
  // Otherwise dup2 makes a copy without close-on-exec, so a flag seen later was set by
  // inherited_listener.
  if (fd != 3) {
    if (::dup2(fd, 3) != 3) return "setup: dup2: " + errno_text();
    ::close(fd);
  }
  return {};
}

// The process id is taken when this is called, so it has to be called inside the child; built
// before the fork, it would name the parent and the outcome would be "none".
std::function<std::string(const char*)> addressed_to_this_process() {
  return lookup_in({{"LISTEN_PID", std::to_string(::getpid())}, {"LISTEN_FDS", "1"}});
}

TEST(InheritedListener, TheEnvironmentDecidesWhetherAndWhatIsInherited) {
  constexpr pid_t self = 4242;
  struct Case {
    Table environment;
    std::string outcome;  // "none", or a fragment of the error, after "error: "
  };
  // No row has both a matching LISTEN_PID and LISTEN_FDS=1, because that pair would make
  // inherited_listener look at descriptor 3 of the test process itself. The twenty-digit count
  // exceeds what 64 bits hold and is expected to be refused as no number, not as a wrong count.
  const std::vector<Case> cases = {
      {{}, "none"},
      {{{"LISTEN_FDS", "1"}}, "none"},
      {{{"LISTEN_PID", "4242"}}, "none"},
      {{{"LISTEN_PID", "4243"}, {"LISTEN_FDS", "1"}}, "none"},
      // Meant for another process, so not ours to judge.
      {{{"LISTEN_PID", "4243"}, {"LISTEN_FDS", "abc"}}, "none"},
      {{{"LISTEN_PID", "abc"}, {"LISTEN_FDS", "1"}}, "error: LISTEN_PID=abc is not a process id"},
      {{{"LISTEN_PID", "0"}, {"LISTEN_FDS", "1"}}, "error: LISTEN_PID=0 is not a process id"},
      {{{"LISTEN_PID", "-4242"}, {"LISTEN_FDS", "1"}},
       "error: LISTEN_PID=-4242 is not a process id"},
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "abc"}},
       "error: LISTEN_FDS=abc is not a number of descriptors"},
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "1x"}},
       "error: LISTEN_FDS=1x is not a number of descriptors"},
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "-1"}},
       "error: LISTEN_FDS=-1 is not a number of descriptors"},
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "0"}},
       "error: LISTEN_FDS=0: exactly one inherited socket is served"},
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "2"}},
       "error: LISTEN_FDS=2: exactly one inherited socket is served"},
      {{{"LISTEN_PID", "4242"}, {"LISTEN_FDS", "99999999999999999999"}},
       "error: LISTEN_FDS=99999999999999999999 is not a number of descriptors"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.environment) shown += name + "=" + value + " ";
    EXPECT_EQ(outcome_text(inherited_listener(lookup_in(c.environment), self)), c.outcome) << shown;
  }
}

TEST(InheritedListener, OnlyAListeningTcpSocketAtDescriptor3IsServed) {
  struct Case {
    const char* what;
    // Called only in the child. A text that is not empty is a setup failure and becomes the
    // child's whole report.
    std::function<std::string()> place;  // empty text once descriptor 3 is as the case says
    std::string outcome;
    bool needs_ipv6 = false;
  };
  const std::string not_tcp =
      "error: LISTEN_FDS=1, but descriptor 3 is not a listening TCP "
      "socket: it is a ";
  // Joined from three checks in the child: the descriptor returned, its close-on-exec flag, and a
  // real client connection accepted on it.
  const std::string served = "descriptor 3, close-on-exec, accepts";
  const std::vector<Case> cases = {
      {"IPv4 listener", [] { return place_at_3(loopback_socket(AF_INET, SOCK_STREAM, true)); },
       served},
      {"IPv6 listener", [] { return place_at_3(loopback_socket(AF_INET6, SOCK_STREAM, true)); },
       served, true},
      {"UDP socket", [] { return place_at_3(loopback_socket(AF_INET, SOCK_DGRAM, false)); },
       not_tcp + "datagram socket of AF_INET"},
      {"bound TCP socket that does not listen",
       [] { return place_at_3(loopback_socket(AF_INET6, SOCK_STREAM, false)); },
       not_tcp + "stream socket of AF_INET6 that is not listening", true},
      {"unconnected TCP socket", [] { return place_at_3(::socket(AF_INET, SOCK_STREAM, 0)); },
       not_tcp + "stream socket of AF_INET that is not listening"},
      {"AF_UNIX stream listener", [] { return place_at_3(unix_listener()); },
       not_tcp + "stream socket of AF_UNIX"},
      {"a file", [] { return place_at_3(::open("/dev/null", O_RDONLY)); },
       "error: LISTEN_FDS=1, but descriptor 3 is not a socket"},
      {"nothing",
       [] {
         ::close(3);
         return std::string();
       },
       "error: LISTEN_FDS=1, but descriptor 3 is not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string seen = in_child([&]() -> std::string {
      if (std::string failed = c.place(); !failed.empty()) return failed;
      const auto read = inherited_listener(addressed_to_this_process(), ::getpid());
      std::string text = outcome_text(read);
      if (read.ok() && read.value()) {
        const int flags = ::fcntl(*read.value(), F_GETFD);
        text += (flags >= 0 && (flags & FD_CLOEXEC)) ? ", close-on-exec" : ", inheritable";
        text += ", " + accepts_at_endpoint(*read.value());
      }
      return text;
    });
    // Only a setup failure excuses an IPv6 row. Once the socket is in place, a wrong outcome still
    // fails, and a setup failure in the other rows fails the comparison below with its own text.
    if (c.needs_ipv6 && seen.rfind("setup: ", 0) == 0) {
      std::cout << "[ note ] " << c.what << " not tried, no IPv6 loopback: " << seen << "\n";
      continue;
    }
    EXPECT_EQ(seen, c.outcome);
  }
}

TEST(InheritedListener, AReadOfTheRealEnvironmentThenForgottenIsNotReadAgain) {
  // Run in a child for the sake of the environment too: the variables set here vanish with it and
  // cannot affect other tests.
  const std::string seen = in_child([]() -> std::string {
    if (std::string failed = place_at_3(loopback_socket(AF_INET, SOCK_STREAM, true));
        !failed.empty()) {
      return failed;
    }
    const std::string self = std::to_string(::getpid());
    ::setenv("LISTEN_PID", self.c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "http", 1);
    const auto from_environment = [](const char* name) {
      // getenv returns null for an unset name, and a std::string must not be built from null.
      const char* value = std::getenv(name);
      return value ? std::string(value) : std::string();
    };
    std::string text = outcome_text(inherited_listener(from_environment, ::getpid()));
    server::unset_listen_environment();
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
      if (std::getenv(name) != nullptr) text += "; " + std::string(name) + " still set";
    }
    // Descriptor 3 is still open and listening at this point, so "none" can come only from the
    // variables being gone.
    return text + "; then " + outcome_text(inherited_listener(from_environment, ::getpid()));
  });
  EXPECT_EQ(seen, "descriptor 3; then none");
}

TEST(ListenerEndpoint, SaysWhereClientsReachTheListener) {
  struct Case {
    const char* what;
    int family;
    const char* address;
  };
  const Case cases[] = {{"IPv4", AF_INET, "127.0.0.1"}, {"IPv6", AF_INET6, "::1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = loopback_socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, true);
    if (fd < 0 && c.family == AF_INET6) {
      std::cout << "[ note ] no IPv6 loopback: " << errno_text() << "\n";
      continue;
    }
    ASSERT_GE(fd, 0) << errno_text();
    const auto endpoint = listener_endpoint(fd);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().message;
    EXPECT_EQ(endpoint.value().family, c.family);
    EXPECT_EQ(endpoint.value().address, c.address);
    // The socket was bound to port 0, so a nonzero port shows that the endpoint reports what the
    // kernel assigned.
    EXPECT_NE(endpoint.value().port, 0);
    EXPECT_EQ(accepts_at_endpoint(fd), "accepts");
    ::close(fd);
  }
}

TEST(ListenerEndpoint, RefusesWhatIsNoIpSocket) {
  const int unix_fd = unix_listener();
  ASSERT_GE(unix_fd, 0) << errno_text();
  // The result is taken and the socket closed before the assertions, because a failed ASSERT
  // returns from the test at once and would leave it open.
  const auto of_unix = listener_endpoint(unix_fd);
  ::close(unix_fd);
  ASSERT_FALSE(of_unix.ok());
  EXPECT_NE(of_unix.error().message.find("AF_UNIX"), std::string::npos) << of_unix.error().message;

  // -1 is never an open descriptor, so the failure comes from the system call, and the message is
  // expected to name it.
  const auto of_nothing = listener_endpoint(-1);
  ASSERT_FALSE(of_nothing.ok());
  EXPECT_NE(of_nothing.error().message.find("getsockname"), std::string::npos)
      << of_nothing.error().message;
}

}  // namespace
}  // namespace kestrova::inherited_listener_test
