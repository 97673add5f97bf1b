// The client watch: the readiness wait on a served request's socket and what a wake-up reads.
#include "server/client_watch.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <utility>

#include "server/session.h"

namespace kestrova::server {

namespace {

// While a client is watched, what it sends (a pipelined next request) is kept up to this
// much; past it the watch stops reading, and so stops seeing a close.
constexpr std::size_t kMaxWatchedBytes = 256 * 1024;

}  // namespace

void ClientWatcher::start(std::function<void()> on_gone) {
  end();
  on_gone_ = std::move(on_gone);
  watching_ = true;
  ++generation_;
  arm();
}

void ClientWatcher::end() {
  if (!watching_) return;
  watching_ = false;
  on_gone_ = nullptr;
  cancel_.emit(asio::cancellation_type::all);
}

void ClientWatcher::arm() {
  // The watcher lives in the session that `self` keeps.
  session_.socket().async_wait(
      tcp::socket::wait_read,
      asio::bind_cancellation_slot(
          cancel_.slot(),
          asio::bind_executor(session_.strand(),
                              [this, self = session_.shared_from_this(), generation = generation_](
                                  const error_code& ec) { on_readable(generation, ec); })));
}

void ClientWatcher::on_readable(std::uint64_t generation, const error_code& ec) {
  if (!watching_ || generation != generation_ || ec == asio::error::operation_aborted) {
    return;
  }
  error_code read_ec = ec;
  if (!read_ec) {
    auto& buffer = session_.buffer();
    if (buffer.size() >= kMaxWatchedBytes) return;
    // Readable: take what is there without waiting. A pipelined request's bytes join the
    // buffer the next exchange parses from; an end of stream or a reset means gone.
    auto& socket = session_.socket();
    error_code ignored;
    socket.non_blocking(true, ignored);
    const std::size_t n = socket.read_some(
        buffer.prepare(std::min<std::size_t>(16 * 1024, kMaxWatchedBytes - buffer.size())),
        read_ec);
    socket.non_blocking(false, ignored);
    if (!read_ec) {
      buffer.commit(n);
      arm();
      return;
    }
    if (read_ec == asio::error::would_block || read_ec == asio::error::try_again ||
        read_ec == asio::error::interrupted) {
      arm();
      return;
    }
  }
  session_.close_after();
  watching_ = false;
  auto on_gone = std::move(on_gone_);
  on_gone_ = nullptr;
  if (on_gone) on_gone();
}

}  // namespace kestrova::server
