/*
 * Decides from LISTEN_PID, LISTEN_FDS and descriptor 3 whether this process was handed a listening
 * socket, and reads back the address such a socket is bound to. The environment is judged first,
 * so the descriptor is not touched until the variables have claimed it for `self`. The socket is
 * then probed with fcntl and getsockopt, and a mismatch becomes an error text built with the
 * naming helpers. No state is kept between calls, but unset_listen_environment has to come after
 * inherited_listener, which needs the variables it removes.
 */
#include "server/inherited_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

#include "common/os_text.h"

namespace kestrova::server {
namespace {
// Named apart: this file is compiled in one unit with others of server/.
namespace activation {



std::string family_name(int family) {
  switch (family) {
    case AF_INET:
      return "AF_INET";
    case AF_INET6:
      return "AF_INET6";
    case AF_UNIX:
      return "AF_UNIX";
    case AF_NETLINK:
      return "AF_NETLINK";
    case AF_PACKET:
      return "AF_PACKET";
    default:
      return "address family " + std::to_string(family);
  }
}

std::string type_name(int type) {
  switch (type) {
    case SOCK_STREAM:
      return "stream";
    case SOCK_DGRAM:
      return "datagram";
    case SOCK_SEQPACKET:
      return "seqpacket";
    case SOCK_RAW:
      return "raw";
    default:
      return "type " + std::to_string(type);
  }
}

// One int-valued SOL_SOCKET option, or the errno of reading it.
struct IntOption {
  int value = 0;
  int error = 0;
};

// errno is saved in the result at once, so the caller can make several reads in a row and judge
// their errors afterwards.
IntOption socket_option(int fd, int name) {
  IntOption option;
  socklen_t size = sizeof(option.value);
  if (::getsockopt(fd, SOL_SOCKET, name, &option.value, &size) != 0) option.error = errno;
  return option;
}

}  // namespace activation
}  // namespace

Result<std::optional<int>> inherited_listener(
    const std::function<std::string(const char* name)>& getenv_text, pid_t self) {
  using namespace activation;
  const std::string pid_text = getenv_text("LISTEN_PID");
  if (pid_text.empty()) return std::optional<int>();
  const auto pid = parse_decimal(pid_text);
  // The upper bound must be checked before the cast below, which could cut a large number down to
  // a valid pid: with a 32-bit pid_t, 4294967297 would become 1.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return make_error("LISTEN_PID=" + pid_text + " is not a process id");
  }
  // Meant for another process: our parent was activated and the variables leaked to us.
  if (static_cast<pid_t>(*pid) != self) return std::optional<int>();

  const std::string fds_text = getenv_text("LISTEN_FDS");
  if (fds_text.empty()) return std::optional<int>();
  const auto fds = parse_decimal(fds_text);
  if (!fds) return make_error("LISTEN_FDS=" + fds_text + " is not a number of descriptors");
  // Zero is refused just like two or more; only an unset or empty variable means that no socket
  // was passed.
  if (*fds != 1) {
    return make_error("LISTEN_FDS=" + fds_text + ": exactly one inherited socket is served");
  }

  constexpr int fd = kListenFdsStart;
  const std::string which = "LISTEN_FDS=1, but descriptor " + std::to_string(fd);
  const int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags < 0) {
    if (errno == EBADF) return make_error(which + " is not open");
    return make_error(which + ": fcntl: " + errno_text(errno));
  }
  const IntOption type = socket_option(fd, SO_TYPE);
  if (type.error == ENOTSOCK) return make_error(which + " is not a socket");
  const IntOption domain = socket_option(fd, SO_DOMAIN);
  const IntOption accepting = socket_option(fd, SO_ACCEPTCONN);
  // The first failure in the order type, domain, accepting is the one reported. The values may be
  // used only after this loop, since a failed read leaves its value at 0.
  for (const int error : {type.error, domain.error, accepting.error}) {
    if (error != 0) return make_error(which + ": getsockopt: " + errno_text(error));
  }
  const bool inet = domain.value == AF_INET || domain.value == AF_INET6;
  // SO_ACCEPTCONN reads 1 only once listen() has been called, so a socket that is merely bound is
  // refused here.
  if (!inet || type.value != SOCK_STREAM || accepting.value != 1) {
    std::string what = type_name(type.value) + " socket of " + family_name(domain.value);
    // A bound IPv4 stream socket gives "a stream socket of AF_INET that is not listening"; for a
    // datagram socket the type alone explains the refusal.
    if (inet && type.value == SOCK_STREAM) what += " that is not listening";
    return make_error(which + " is not a listening TCP socket: it is a " + what);
  }
  // sd_listen_fds sets it too: the manager cannot, as the descriptor had to survive our exec.
  if ((fd_flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0) {
    return make_error(which + ": setting FD_CLOEXEC: " + errno_text(errno));
  }
  return std::optional<int>(fd);
}

void unset_listen_environment() {
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
}

Result<ListenerEndpoint> listener_endpoint(int fd) {
  using namespace activation;
  // The storage is large enough for any address family, so one getsockname call serves before the
  // family is known.
  sockaddr_storage storage{};
  socklen_t size = sizeof(storage);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    return make_error("descriptor " + std::to_string(fd) + ": getsockname: " + errno_text(errno));
  }
  ListenerEndpoint endpoint;
  endpoint.family = storage.ss_family;
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = nullptr;
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    address = &v4->sin_addr;
    // The port is stored in network byte order: 8080 is the bytes 1F 90, which a little-endian
    // machine would read as 36895 without ntohs.
    endpoint.port = ntohs(v4->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    address = &v6->sin6_addr;
    endpoint.port = ntohs(v6->sin6_port);
  } else {
    return make_error("descriptor " + std::to_string(fd) + " is a socket of " +
                      family_name(storage.ss_family) + ", not of AF_INET or AF_INET6");
  }
  // The family tells inet_ntop how to read the bytes behind `address`, so both must come from the
  // same branch above. The buffer fits the longest IPv6 text and its terminator.
  if (::inet_ntop(storage.ss_family, address, text, sizeof(text)) == nullptr) {
    return make_error("descriptor " + std::to_string(fd) + ": inet_ntop: " + errno_text(errno));
  }
  endpoint.address = text;
  return endpoint;
}

}  // namespace kestrova::server
