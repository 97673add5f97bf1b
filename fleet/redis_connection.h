// One hiredis connection to Redis and the replies read from it, for the one thread that owns
// it (the store's): opened with a timeout, commands written as a pipeline, replies read by a
// deadline. It knows commands and replies only, not what they are for.
//
// hiredis's own read timeout marks its context failed for good; here a reply that misses its
// deadline leaves the connection whole, so that a reply merely late can still be read.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/result.h"
#include "config/redis_url.h"

struct redisContext;

namespace kestrova::fleet {

struct RedisReply {
  enum class Type { nil, integer, text, status, array, error };
  Type type = Type::nil;
  long long integer = 0;
  std::string text;
};

class RedisConnection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Read { reply, timeout, broken };

  RedisConnection() = default;
  ~RedisConnection() { close(); }
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Connects to `endpoint` (TCP or a UNIX socket) within `timeout`, in place of any connection
  // held; the error is hiredis's text. Only connects: AUTH and SELECT are its owner's commands.
  Status open(const config::RedisEndpoint& endpoint, Duration timeout);
  void close();
  bool is_open() const { return context_ != nullptr; }

  // Bounds each write from now on by `left` (at least 1 ms). Needs an open connection, as do
  // the three below.
  void set_write_timeout(Duration left);
  // Adds a command to the pipeline; nothing is written until `flush`.
  void append(const std::vector<std::string>& argv);
  // Writes the whole pipeline; false, with `why`, when the connection broke.
  bool flush(std::string& why);
  // The next reply, by `deadline`. A timeout leaves the connection whole; `broken` (with
  // `why`) means it is of no further use.
  Read read(Clock::time_point deadline, RedisReply& out, std::string& why);

 private:
  redisContext* context_ = nullptr;
};

}  // namespace kestrova::fleet
