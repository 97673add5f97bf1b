// Where the shared limits live: a Redis URL, redis://[user:password@]host[:port][/db] or
// unix:///path/redis.sock, parsed into its parts, and the form of it that may be logged
// (the password masked). Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrova::config {

struct RedisEndpoint {
  std::string host;  // TCP host (IPv6 without brackets); empty for a UNIX socket
  int port = 6379;
  std::string socketPath;  // the UNIX socket, when set
  std::string user;        // empty: the default user
  std::string password;    // empty: no AUTH
  int db = 0;

  // The endpoint as it may appear in a log line: a password is shown as ***.
  std::string masked() const;
};

// An error names what is wrong but never repeats the text, which may hold a password.
Result<RedisEndpoint> parseRedisUrl(std::string_view url);

}  // namespace kestrova::config
