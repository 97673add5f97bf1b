/*
 * Turns the text of NOTIFY_SOCKET into a socket address once, then sends each state text to that
 * address as one datagram. from_environment checks the name, opens the socket and hands both to a
 * notifier, which closes the descriptor when it is destroyed. A descriptor of -1 marks a notifier
 * that was moved from; send, move assignment and the destructor test for it. watchdog_interval
 * stands apart: it reads its own two variables and touches no socket.
 */
#include "common/systemd_notify.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/os_text.h"

namespace kestrova {
namespace {
// Named apart: this file is compiled in one unit with others of common/.
namespace notify {



Error notify_error(const std::string& name, const std::string& what) {
  return make_error("NOTIFY_SOCKET=" + name + ": " + what);
}

}  // namespace notify
}  // namespace

Result<std::optional<SystemdNotifier>> SystemdNotifier::from_environment(
    const std::function<std::string(const char* name)>& getenv_text) {
  using namespace notify;
  std::string name = getenv_text("NOTIFY_SOCKET");
  if (name.empty()) return std::optional<SystemdNotifier>();

  // Zeroed as a whole, so the byte after a copied path is already the NUL that its size counts.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr std::size_t room = sizeof(address.sun_path);
  socklen_t size = 0;
  if (name[0] == '/') {
    // The terminating NUL stays inside sun_path, so the kernel and the manager read the same
    // path (unix(7) allows a path without it, but not every reader does).
    if (name.size() >= room) {
      return notify_error(name, "a path of " + std::to_string(name.size()) +
                                    " bytes is too long for a unix socket address (at most " +
                                    std::to_string(room - 1) + ")");
    }
    // The kernel reads a path up to its first NUL, so a name with one inside would address a
    // different, shorter path.
    if (name.find('\0') != std::string::npos) {
      return notify_error(name, "the path holds a NUL byte");
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    // The 1 is the terminating NUL: "/run/n" has 6 bytes and counts as 7 after the offset of
    // sun_path.
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  } else if (name[0] == '@') {
    // Every byte of an abstract address counts, so its length is exactly the name's: a
    // trailing NUL would name another socket.
    if (name.size() == 1) return notify_error(name, "the abstract socket name is empty");
    // Equality is allowed here, unlike for a path: the "@" gives its place to the leading NUL and
    // nothing follows the name, so 108 bytes fill sun_path exactly.
    if (name.size() > room) {
      return notify_error(name, "an abstract name of " + std::to_string(name.size() - 1) +
                                    " bytes is too long for a unix socket address (at most " +
                                    std::to_string(room - 1) + ")");
    }
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  } else {
    return notify_error(name, "neither an absolute path nor an abstract socket name (@name)");
  }

  // The socket is neither bound nor connected, so a manager that does not listen shows up in send,
  // not here. SOCK_CLOEXEC keeps the descriptor out of programs this process executes.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return notify_error(name, "socket: " + errno_text(errno));
  return std::optional<SystemdNotifier>(SystemdNotifier(fd, std::move(name), address, size));
}

// The source is left with -1, so only one of the two objects closes the descriptor.
SystemdNotifier::SystemdNotifier(SystemdNotifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      address_(other.address_),
      address_size_(other.address_size_) {}

SystemdNotifier& SystemdNotifier::operator=(SystemdNotifier&& other) noexcept {
  // Without this test, assigning a notifier to itself would close the socket it goes on using.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    address_ = other.address_;
    address_size_ = other.address_size_;
  }
  return *this;
}

SystemdNotifier::~SystemdNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

Status SystemdNotifier::send(std::string_view state) const {
  using namespace notify;
  if (state.empty()) return make_error("an empty state is not sent to the service manager");
  if (fd_ < 0) return make_error("the notifier was moved from");
  ssize_t sent = 0;
  // Only a send interrupted by a signal is repeated; a full queue ends the loop and is reported
  // below.
  do {
    // MSG_DONTWAIT: a full queue at the manager fails now instead of stalling the caller;
    // MSG_NOSIGNAL: no SIGPIPE, whatever the peer does.
    sent = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address_), address_size_);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    return with_kind(notify_error(name_, "sendto: " + errno_text(errno)), ErrorKind::transport);
  }
  // The cast is sound only because negative results have returned above; -1 would turn into a huge
  // size.
  if (static_cast<std::size_t>(sent) != state.size()) {
    return with_kind(notify_error(name_, "sendto took " + std::to_string(sent) + " of " +
                                             std::to_string(state.size()) + " bytes"),
                     ErrorKind::transport);
  }
  return {};
}

std::optional<std::chrono::microseconds> watchdog_interval(
    const std::function<std::string(const char* name)>& getenv_text, pid_t self) {
  using namespace notify;
  const auto usec = parse_decimal(getenv_text("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return std::nullopt;
  // A timeout that the signed microseconds count cannot hold is treated as no watchdog.
  if (*usec >
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::microseconds::rep>::max())) {
    return std::nullopt;
  }
  const std::string pid_text = getenv_text("WATCHDOG_PID");
  if (!pid_text.empty()) {
    const auto pid = parse_decimal(pid_text);
    if (!pid || *pid != static_cast<std::uint64_t>(self)) return std::nullopt;
  }
  // 30000000 gives a ping every 15 seconds; 1 halves to 0 and is raised to 1, so the caller never
  // gets a zero interval.
  const auto half = static_cast<std::chrono::microseconds::rep>(*usec / 2);
  return std::chrono::microseconds(std::max<std::chrono::microseconds::rep>(half, 1));
}

}  // namespace kestrova
