// The hiredis connection: connecting, writing the pipeline, and reading replies by a deadline.
#include "fleet/redis_connection.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kestrova::fleet {

namespace {

// At least 1 ms, because a zero timeval on a socket means no timeout at all. 2.5 s becomes {2,
// 500000}; zero or a negative time, as when a deadline has passed, becomes {0, 1000}.
timeval to_timeval(Duration d) {
  const auto us = std::max<std::int64_t>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Copies what the caller needs, since the hiredis reply is freed right afterwards. Text is taken
// by length, so zero bytes inside it survive. An array keeps only its type, not its elements.
RedisReply convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::text;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::error;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::array;
      break;
    default:
      out.type = RedisReply::Type::nil;
  }
  return out;
}

}  // namespace

// The old connection is closed first, so a failure leaves none open. A socket path, when there is
// one, wins over host and port.
Status RedisConnection::open(const config::RedisEndpoint& endpoint, Duration timeout) {
  close();
  const timeval limit = to_timeval(timeout);
  redisContext* c = endpoint.socketPath.empty()
                        ? redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, limit)
                        : redisConnectUnixWithTimeout(endpoint.socketPath.c_str(), limit);
  if (!c || c->err) {
    // errstr lies inside the context, so it is copied before redisFree().
    const std::string why = c ? c->errstr : "cannot allocate a Redis context";
    if (c) redisFree(c);
    return make_error(why);
  }
  context_ = c;
  return {};
}

void RedisConnection::close() {
  if (context_) {
    redisFree(context_);
    context_ = nullptr;
  }
}

void RedisConnection::set_write_timeout(Duration left) {
  redisSetTimeout(context_, to_timeval(left));
}

// Passing lengths keeps spaces and zero bytes inside an argument from splitting it. hiredis copies
// the command into its output buffer, so `argv` need not outlive the call.
void RedisConnection::append(const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  std::vector<std::size_t> lengths;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  redisAppendCommandArgv(context_, static_cast<int>(args.size()), args.data(), lengths.data());
}

bool RedisConnection::flush(std::string& why) {
  int done = 0;
  // One write may take only part of the buffer; `done` is set once it is empty.
  while (!done) {
    if (redisBufferWrite(context_, &done) != REDIS_OK) {
      why = context_->errstr[0] ? context_->errstr : "connection lost";
      return false;
    }
  }
  return true;
}

RedisConnection::Read RedisConnection::read(Clock::time_point deadline, RedisReply& out,
                                            std::string& why) {
  // Waiting here rather than in hiredis's blocking read: see the header.
  for (;;) {
    void* raw = nullptr;
    // Replies already received are parsed before the clock is looked at. One network read can
    // bring several, and each is then returned without waiting, even if its deadline has just
    // passed.
    if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) {
      why = context_->errstr[0] ? context_->errstr : "protocol error";
      return Read::broken;
    }
    if (raw) {
      auto* reply = static_cast<redisReply*>(raw);
      out = convert(reply);
      freeReplyObject(reply);
      return Read::reply;
    }
    const auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return Read::timeout;
    // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of spinning on a zero wait. The
    // cap keeps the value within an int: 2500 ms is waited as 1000, 1000 and 500.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd wanted{context_->fd, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(std::min<std::int64_t>(ms, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      why = std::strerror(errno);
      return Read::broken;
    }
    // Only this wait has ended, perhaps because of the cap; the deadline is judged at the top of
    // the loop.
    if (ready == 0) continue;
    // poll() also reports a closed or failed socket as ready, and it is this read that turns that
    // into an error.
    if (redisBufferRead(context_) != REDIS_OK) {
      why = context_->errstr[0] ? context_->errstr : "connection lost";
      return Read::broken;
    }
  }
}

}  // namespace kestrova::fleet
