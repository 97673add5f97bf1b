// Telling the service manager how the service is doing, as sd_notify(3) describes: state
// lines such as "READY=1", "STOPPING=1", "STATUS=..." or "WATCHDOG=1" sent as one datagram
// to the AF_UNIX socket that NOTIFY_SOCKET names, and the watchdog interval that
// sd_watchdog_enabled(3) derives from WATCHDOG_USEC and WATCHDOG_PID. No libsystemd.
// from_environment and watchdog_interval run at start-up on the main thread; a notifier's
// send may then be called from any thread, several at once (see SystemdNotifier).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace kestrova {

// Sends state datagrams to the service manager's notification socket. It owns one
// unconnected AF_UNIX datagram socket, opened once, and the manager's address; neither
// changes after construction, and each send is a single sendto, which the kernel performs
// whole for a datagram socket, so concurrent sends from several threads are safe and their
// datagrams never interleave. A send never blocks: when the manager's queue is full, or
// nobody receives at the address, it fails at once with an error value, which the caller may
// log and otherwise ignore (a late watchdog ping is the manager's business, not a reason to
// stall an I/O thread).
class SystemdNotifier {
 public:
  // NOTIFY_SOCKET's text, from `getenv_text` (empty when unset):
  // - unset: nullopt, the service was not started by a manager that listens;
  // - "/path": a socket in the file system; at most 107 bytes, so that the path keeps its
  //   terminating NUL inside sun_path;
  // - "@name": a Linux abstract socket; the "@" becomes the leading NUL byte, and the address
  //   ends with the name's last byte (no NUL after it). At most 108 bytes with the "@";
  // - anything else (a relative path, a bare "@", "vsock:..."), a name too long, or a socket
  //   that cannot be opened: an error that names the value.
  static Result<std::optional<SystemdNotifier>> from_environment(
      const std::function<std::string(const char* name)>& getenv_text);

  SystemdNotifier(SystemdNotifier&& other) noexcept;
  SystemdNotifier& operator=(SystemdNotifier&& other) noexcept;
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;
  ~SystemdNotifier();

  // Sends `state` (newline-separated assignments, e.g. "READY=1\nSTATUS=serving") as one
  // datagram. An error of kind transport when the manager did not take it whole: nobody
  // bound at the address, its queue full, or any other failure of sendto. An empty state is
  // refused without sending: it says nothing.
  Status send(std::string_view state) const;

 private:
  SystemdNotifier(int fd, std::string name, const sockaddr_un& address, socklen_t address_size)
      : fd_(fd), name_(std::move(name)), address_(address), address_size_(address_size) {}

  int fd_ = -1;
  std::string name_;  // NOTIFY_SOCKET as given, for error messages
  sockaddr_un address_{};
  socklen_t address_size_ = 0;
};

// How often to send "WATCHDOG=1", when the manager watches this process: WATCHDOG_USEC a
// positive decimal number of microseconds and WATCHDOG_PID unset or `self`. Half the
// manager's timeout, as sd_watchdog_enabled(3) advises, so one late ping is not yet fatal;
// never below 1 µs. nullopt otherwise: WATCHDOG_USEC unset, 0, or not a number, or
// WATCHDOG_PID another process's or not a number (then the watchdog is not ours to feed).
// Reads only through `getenv_text`; pure otherwise.
std::optional<std::chrono::microseconds> watchdog_interval(
    const std::function<std::string(const char* name)>& getenv_text, pid_t self);

}  // namespace kestrova
