// Socket activation: the listening socket that systemd (or another service manager that
// follows sd_listen_fds(3)) opened for this process and passed to it as descriptor 3, with
// LISTEN_PID and LISTEN_FDS in the environment. The service serves exactly one TCP listener,
// so anything else it is handed is a start-up failure rather than a guess. No libsystemd:
// the protocol is three environment variables and a descriptor number.
// Called on the main thread at start-up, before the I/O threads start (unset_listen_environment
// changes the environment, which no other thread may be reading then).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace kestrova::server {

// Where inherited descriptors begin (SD_LISTEN_FDS_START).
inline constexpr int kListenFdsStart = 3;

// The listener the service manager passed on, if it passed one:
// - nullopt when the environment is not addressed to `self`: LISTEN_PID unset, another
//   process's pid, or LISTEN_FDS unset. The caller binds its own listener as usual.
// - descriptor 3 when LISTEN_PID is `self`, LISTEN_FDS is 1 and descriptor 3 is a listening
//   stream socket of AF_INET or AF_INET6; FD_CLOEXEC is set on it first, so that nothing the
//   service starts inherits the listener.
// - an error that names what was wrong otherwise: LISTEN_PID not a process id, LISTEN_FDS not
//   a number or not 1, descriptor 3 not open, not a socket, or not a listening TCP socket.
// `getenv_text` gives a variable's text, empty when unset (unset and empty are alike, as in
// config/); tests hand in a table. The environment is only read: unset_listen_environment
// forgets it.
Result<std::optional<int>> inherited_listener(
    const std::function<std::string(const char* name)>& getenv_text, pid_t self);

// Removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES from the process's environment, as
// sd_listen_fds(1) does, so that a program this one starts never takes them for its own.
// Main thread only, before any other thread runs: unsetenv races with getenv.
void unset_listen_environment();

// The local address a listening descriptor is bound to, for the start-up banner and for
// adopting the descriptor as the right protocol (IPv4 or IPv6).
struct ListenerEndpoint {
  int family = 0;       // AF_INET or AF_INET6
  std::string address;  // numeric text, without brackets: "0.0.0.0", "::1"
  unsigned short port = 0;
};

// getsockname of `fd`; an error when it fails or the socket is not an IPv4 or IPv6 one.
Result<ListenerEndpoint> listener_endpoint(int fd);

}  // namespace kestrova::server
