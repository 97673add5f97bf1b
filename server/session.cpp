// One connection's session, its deadline core: the loop that reads each request's head, has it
// checked and hands it to the handler through an Exchange, the reads and writes under the
// watchdog's deadlines with a streamed write's progress through the send queue, and the
// lingering close.
#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <span>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <string>
#include <vector>

#include "common/logger.h"
#include "server/request_head.h"
#include "server/session.h"

namespace kestrova::server {

namespace {

// After the reply of a connection that is closed with unread input, the input is drained for
// a little while so that the reply is not destroyed by a reset.
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// A streamed write that waits looks at its socket's send queue this many times a write limit:
// bytes that move into the peer's receive buffer at the start of the wait are progress, and
// must not put off the cut of a client that then reads nothing by a whole limit.
constexpr int kProgressLooks = 4;

// The completion token of every read and write here: the error goes into `ec`, not a throw.
auto error_into(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

std::string simple_reply(int status, std::string_view body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (!body.empty()) append_header_line(out, "Content-Type", "text/plain; charset=utf-8");
  append_header_line(out, "Content-Length", std::to_string(body.size()));
  append_header_line(out, "Date", http_date());
  if (close) append_header_line(out, "Connection", "close");
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace

// A plain handler rather than a coroutine: an idle connection then holds one timer wait, not
// a second coroutine with its frames. The handler keeps the session alive until run() has
// stopped it.
void Session::arm_watchdog() {
  timer_.async_wait(
      asio::bind_executor(handle_->strand, [self = shared_from_this()](const error_code&) {
        self->on_watchdog();
      }));
}

void Session::on_watchdog() {
  if (stopped_) return;
  const auto now = Clock::now();
  if (deadline_ != Clock::time_point::max() && now >= deadline_ && !still_writing(now)) {
    timed_out_ = true;
    deadline_ = Clock::time_point::max();
    error_code ec;
    socket_.cancel(ec);
  }
  // Woken by its expiry (not by an earlier deadline moving it): wait for the current one.
  if (timer_.expiry() <= now) timer_.expires_at(deadline_);
  arm_watchdog();
}

int Session::unsent_bytes() {
  int unsent = 0;
  if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unsent) != 0) return -1;
  return unsent;
}

bool Session::still_writing(Clock::time_point now) {
  if (unsent_at_check_ < 0) return false;
  const int unsent = unsent_bytes();
  if (unsent >= 0 && unsent < unsent_at_check_) {
    unsent_at_check_ = unsent;
    last_progress_ = now;
  }
  const auto limit = state_->settings.write_limit;
  if (now - last_progress_ >= limit) return false;
  deadline_ = std::min(now + limit / kProgressLooks, last_progress_ + limit);
  return true;
}

Awaitable<error_code> Session::read_header(Clock::time_point deadline) {
  set_deadline(deadline);
  error_code ec;
  co_await http::async_read_header(socket_, buffer_, *parser_, error_into(ec));
  const bool timed_out = timed_out_;
  clear_deadline();
  if (timed_out && ec) ec = asio::error::timed_out;
  co_return ec;
}

Awaitable<error_code> Session::write_bytes(std::string_view head,
                                           std::span<const std::string_view> body,
                                           Clock::time_point deadline) {
  if (Clock::now() >= deadline) {
    close_after_ = true;
    co_return asio::error::timed_out;
  }
  set_deadline(deadline);
  error_code ec;
  // A reply is mostly a head and a piece or two: those need no allocation.
  std::array<asio::const_buffer, 4> few;
  std::vector<asio::const_buffer> many;
  if (body.size() + 1 > few.size()) many.resize(body.size() + 1);
  const std::span<asio::const_buffer> room = many.empty() ? std::span(few) : std::span(many);
  std::size_t count = 0;
  if (!head.empty()) room[count++] = asio::const_buffer(head.data(), head.size());
  for (const auto piece : body) {
    if (!piece.empty()) room[count++] = asio::const_buffer(piece.data(), piece.size());
  }
  const std::span<const asio::const_buffer> buffers = room.first(count);
  co_await asio::async_write(socket_, buffers, error_into(ec));
  const bool timed_out = timed_out_;
  clear_deadline();
  if (ec) {
    close_after_ = true;
    if (timed_out) ec = asio::error::timed_out;
  }
  co_return ec;
}

Awaitable<error_code> Session::write_streamed(std::span<const std::string_view> pieces) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const auto piece : pieces) {
    if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
  }
  const std::span<const asio::const_buffer> all(buffers);
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(all);
  error_code ec;
  // Each pass writes at least one byte or fails within the write limit from its last
  // progress: the send queue is looked at a few times a limit (see still_writing).
  while (beast::buffer_bytes(rest) > 0) {
    last_progress_ = Clock::now();
    set_deadline(last_progress_ + state_->settings.write_limit / kProgressLooks);
    unsent_at_check_ = unsent_bytes();
    const std::size_t n = co_await socket_.async_write_some(rest, error_into(ec));
    unsent_at_check_ = -1;
    const bool timed_out = timed_out_;
    clear_deadline();
    if (ec) {
      close_after_ = true;
      if (timed_out) ec = asio::error::timed_out;
      co_return ec;
    }
    rest.consume(n);
  }
  co_return ec;
}

Awaitable<BodyPiece> Session::read_body_piece(std::span<char> into) {
  auto& parser = *parser_;
  parser.get().body().data = into.data();
  parser.get().body().size = into.size();
  set_deadline(read_deadline_);
  BodyPiece piece;
  co_await http::async_read(socket_, buffer_, parser, error_into(piece.error));
  piece.timed_out = timed_out_;
  clear_deadline();
  if (piece.error == http::error::need_buffer) piece.error = {};  // the piece is full
  piece.size = into.size() - parser.get().body().size;
  co_return piece;
}

Awaitable<void> Session::reply_and_close(int status, std::string_view body) {
  close_after_ = true;
  const std::string reply = simple_reply(status, body, true);
  (void)co_await write_bytes(reply, Clock::now() + state_->settings.write_limit);
}

// Runs while the watchdog still runs, so the linger ends on time whatever the peer does.
Awaitable<void> Session::close() {
  error_code ec;
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // Drain what the client still sends for a moment, so that our reply is not lost to a
    // reset caused by unread input.
    if (!ec && !state_->shutting_down.load()) {
      set_deadline(Clock::now() + kLingerTime);
      std::size_t drained = 0;
      std::array<char, 16 * 1024> sink;
      while (drained < kMaxLingerBytes) {
        const std::size_t n = co_await socket_.async_read_some(asio::buffer(sink), error_into(ec));
        drained += n;
        if (ec) break;
      }
      clear_deadline();
    }
    socket_.close(ec);
  }
}

Session::~Session() {
  std::lock_guard lock(state_->connections_mutex);
  state_->connections.erase(id_);
  state_->connections_changed.notify_all();
}

void Session::start() {
  arm_watchdog();
  wait_for_request();
}

void Session::stop() {
  stopped_ = true;
  timer_.cancel();
}

void Session::wait_for_request() {
  handle_->idle.store(true);
  // A connection accepted just before the stop may not have sent its request yet; on a
  // socket that outlives this process it is served, not dropped, so that a restart loses
  // nothing (see ServerSettings::serve_fresh_on_shutdown).
  const bool keep = first_ && state_->settings.serve_fresh_on_shutdown;
  if (state_->shutting_down.load() && !keep) {
    spawn_serve(shared_from_this(), asio::error::shut_down);
    return;
  }
  // Thousands of kept-alive connections may wait here at once: they hold no read buffer, no
  // parser and no body piece until a byte has arrived.
  set_deadline(first_ ? accepted_at_ + state_->settings.read_limit
                      : Clock::now() + state_->settings.idle_limit);
  parser_.reset();
  buffer_.shrink_to_fit();
  body_.release();
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_executor(handle_->strand,
                                         [self = shared_from_this()](const error_code& ec) mutable {
                                           spawn_serve(std::move(self), ec);
                                         }));
}

void Session::spawn_serve(std::shared_ptr<Session> self, error_code waited) {
  Session& session = *self;
  asio::co_spawn(session.handle_->strand, session.serve(std::move(self), waited), asio::detached);
}

Awaitable<void> Session::serve(std::shared_ptr<Session> /*self*/, error_code waited) {
  try {
    error_code ec = waited;
    if (!ec) {
      const std::size_t n =
          co_await socket_.async_read_some(buffer_.prepare(4096), error_into(ec));
      buffer_.commit(n);
    }
    clear_deadline();
    while (!ec) {
      handle_->idle.store(false);
      handle_->fresh.store(false);
      const bool more = co_await serve_request(first_);
      first_ = false;
      if (!more) break;
      if (buffer_.size() == 0) {
        wait_for_request();
        co_return;
      }
    }
    co_await close();
  } catch (const std::exception& e) {
    KLOG("http: connection task failed: %s", e.what());
  } catch (...) {
    KLOG("http: connection task failed");
  }
  error_code ignored;
  socket_.close(ignored);
  stop();
}

// One request and its reply, in a coroutine of its own: what it needs lives in its frame only
// while the request is served, not in the frame an idle connection keeps.
Awaitable<bool> Session::serve_request(bool first) {
  const auto& settings = state_->settings;
  read_deadline_ = (first ? accepted_at_ : Clock::now()) + settings.read_limit;

  parser_ = std::make_unique<http::request_parser<http::buffer_body>>();
  parser_->body_limit(boost::none);  // the handler's read applies its own limit
  close_after_ = false;
  write_deadline_ = Clock::time_point::max();

  if (auto ec = co_await read_header(read_deadline_)) {
    if (const auto refusal = refusal_of_unread_head(ec)) {
      co_await reply_and_close(refusal->status, refusal->text);
    }
    co_return false;  // refused, timed out, or the client went away
  }
  const auto& request = parser_->get();
  const auto method = request.method_string();
  const auto target = request.target();
  RequestHead head(request.version(), {method.data(), method.size()},
                   {target.data(), target.size()});
  for (const auto& field : request) {
    const auto name = field.name_string();
    const auto value = field.value();
    head.add_field({name.data(), name.size()}, {value.data(), value.size()});
  }
  HeadVerdict verdict = head.verdict();
  if (verdict.close_after) close_after_ = true;
  switch (verdict.action) {
    case HeadVerdict::Action::refuse:
      co_await reply_and_close(verdict.refusal.status, verdict.refusal.text);
      co_return false;
    case HeadVerdict::Action::answer_options: {
      const bool close_now = closing() || !parser_->is_done();
      const std::string reply = simple_reply(200, {}, close_now);
      const error_code written = co_await write_bytes(reply, Clock::now() + settings.write_limit);
      co_return !written && !close_now;
    }
    case HeadVerdict::Action::serve:
      break;
  }
  body_.start(verdict.expect_continue);

  Exchange exchange(*this, std::move(verdict.target));
  try {
    co_await state_->handler(exchange, exchange);
  } catch (const std::exception& e) {
    KLOG("http: panic serving %s: %s", remote_, e.what());
    co_return false;  // the reply may be half written: the connection cannot go on
  }
  co_await exchange.finish();
  if (exchange.failed() || exchange.framing_broken()) co_return false;
  // The reply head has settled the unread body: drained, or announced as a close.
  co_return !closing() && parser_->is_done();
}

void start_session(std::shared_ptr<HttpServer::State> state,
                   std::shared_ptr<ConnectionHandle> handle, Clock::time_point accepted_at) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state->connections_mutex);
    id = state->next_connection_id++;
    state->connections.emplace(id, handle);
  }
  const Strand strand = handle->strand;
  auto session = std::make_shared<Session>(std::move(state), std::move(handle), accepted_at, id);
  asio::dispatch(strand, [session = std::move(session)] { session->start(); });
}

}  // namespace kestrova::server
