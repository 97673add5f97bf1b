// Internal to server/: one connection's session (the request loop, and its reads and writes
// under deadlines) and one exchange (a request and its reply as the handler sees them). The
// session makes one exchange per request; session.cpp and exchange.cpp hold their code. The
// session judges each head with request_head.h, and owns the body reader (body_reader.h) and
// the client watch (client_watch.h) of the request it serves.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"
#include "common/live_tasks.h"
#include "server/body_reader.h"
#include "server/client_watch.h"
#include "server/connection.h"
#include "server/header_text.h"
#include "server/http_types.h"
#include "server/target.h"

namespace kestrova::server {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

class Session;

// One request and its reply, as the handler sees them.
class Exchange final : public Request, public ResponseWriter {
 public:
  Exchange(Session& session, ParsedTarget target);

  std::string_view method() const override;
  std::string_view target() const override;
  std::string_view path() const override { return target_.path; }
  std::string_view raw_query() const override { return target_.raw_query; }
  std::string_view header(std::string_view name) const override;
  std::string_view remote_address() const override;
  using Request::read_body;
  Awaitable<Result<std::string>> read_body(std::size_t limit,
                                           MemoryBudget::Charge* charge) override;
  ClientWatch watch_client(std::function<void()> on_gone) override;

  Headers& header() override { return reply_headers_; }
  void write_header(int status) override {
    if (!status_) status_ = status;
  }
  Awaitable<Status> write(std::string_view body) override;
  Awaitable<Status> write_gathered(std::span<const std::string_view> pieces) override;
  bool can_stream() const override;
  Awaitable<Status> write_chunk(std::span<const std::string_view> pieces) override;
  Awaitable<Status> end_chunks() override;
  bool stream_until_close() override;

  // Completes a reply that the handler left unfinished.
  Awaitable<void> finish();

  bool failed() const { return failed_; }
  bool framing_broken() const { return framing_broken_; }

 private:
  Awaitable<Status> send(std::span<const std::string_view> body);
  // Settles a body left unread and marks the head sent; the head's text the first time,
  // empty after.
  Awaitable<std::string> take_head();
  Status write_failure(const error_code& ec);
  std::string head();

  Session& session_;
  ParsedTarget target_;
  Headers reply_headers_;
  std::optional<int> status_;
  bool head_sent_ = false;
  bool length_from_first_write_ = false;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t body_bytes_sent_ = 0;
  bool failed_ = false;
  bool framing_broken_ = false;
  bool chunked_ = false;       // the head went out with Transfer-Encoding: chunked
  bool until_close_ = false;   // the body, streamed, ends with the connection
  bool chunks_ended_ = false;  // the last chunk went out
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<HttpServer::State> state, std::shared_ptr<ConnectionHandle> handle,
          Clock::time_point accepted_at, std::uint64_t id)
      : state_(std::move(state)),
        handle_(std::move(handle)),
        socket_(handle_->socket),
        timer_(handle_->strand),
        accepted_at_(accepted_at),
        id_(id) {
    timer_.expires_at(Clock::time_point::max());
    error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = format_peer(peer);
  }

  // Takes the connection out of the server's list.
  ~Session();

  // Starts the watchdog and the wait for the first request; on the session's strand.
  void start();

  // --- used by Exchange, the body reader and the client watch ---
  auto& parser() { return *parser_; }
  const std::string& remote() const { return remote_; }
  Clock::time_point write_deadline() const { return write_deadline_; }
  // The write limit runs from the first byte of the reply: time the handler spends before it
  // (a vendor exchange) is not charged to the client's reading.
  void start_reply() {
    if (write_deadline_ == Clock::time_point::max()) {
      write_deadline_ = Clock::now() + state_->settings.write_limit;
    }
  }
  // Whether a reply head about to go out must first settle a body that the handler left
  // unread: drain it if that is cheap, else announce that the connection closes after it.
  bool body_unsettled() const { return !body_.taken() && !closing() && !parser_->is_done(); }
  Awaitable<bool> drain_body() { return body_.drain(); }
  bool closing() const {
    return close_after_ || !parser_->keep_alive() || state_->shutting_down.load();
  }
  bool http10() const { return parser_->get().version() < 11; }
  bool head_request() const { return parser_->get().method() == http::verb::head; }
  void close_after() { close_after_ = true; }
  // Writes `head` and then the `body` pieces, in one gather write.
  Awaitable<error_code> write_bytes(std::string_view head, std::span<const std::string_view> body,
                                    Clock::time_point deadline);
  Awaitable<error_code> write_bytes(std::string_view bytes, Clock::time_point deadline) {
    return write_bytes(bytes, {}, deadline);
  }
  // The same for a streamed reply: the write limit counts from the write's last progress, so
  // a long stream to a client that keeps reading is not cut at a limit from its start.
  // Progress is any byte that leaves the socket's send queue, not only a completed write: a
  // queue of megabytes (autotuned send buffers) makes the socket writable again only once a
  // third of it has drained, which a player reading at playback speed takes longer than the
  // write limit to do, while it reads all along.
  Awaitable<error_code> write_streamed(std::span<const std::string_view> pieces);
  Awaitable<Result<std::string>> read_body(std::size_t limit, MemoryBudget::Charge* charge) {
    return body_.read(limit, charge);
  }
  // See Request::watch_client; end_watch() is idempotent.
  void start_watch(std::function<void()> on_gone) { watch_.start(std::move(on_gone)); }
  void end_watch() { watch_.end(); }

  // --- used by the body reader and the client watch only ---
  tcp::socket& socket() { return socket_; }
  Strand& strand() { return handle_->strand; }
  beast::flat_buffer& buffer() { return buffer_; }
  const ServerSettings& settings() const { return state_->settings; }
  // Reads request body bytes through the parser into `into`, under the request's read limit.
  Awaitable<BodyPiece> read_body_piece(std::span<char> into);

 private:
  static std::string format_peer(const tcp::endpoint& peer) {
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    std::string text = host_text(address);
    text += ':';
    text += std::to_string(peer.port());
    return text;
  }

  // Arms the watchdog; an operation running past `deadline` is cancelled (the socket stays
  // open, so a reply can still follow a failed body read). The timer is moved only when the
  // new deadline is earlier than it: a later one is picked up when it fires. A request's
  // deadlines then cost no timer operation at all, where moving it each time cost a
  // cancellation and two trips of the watchdog through the scheduler.
  void set_deadline(Clock::time_point deadline) {
    timed_out_ = false;
    deadline_ = deadline;
    if (deadline < timer_.expiry()) timer_.expires_at(deadline);
  }
  void clear_deadline() { set_deadline(Clock::time_point::max()); }
  // The bytes in the socket's send queue, written and not yet acknowledged by the peer
  // (SIOCOUTQ); -1 when the system cannot tell.
  int unsent_bytes();
  // For a streamed write at its deadline: whether it may go on, the send queue having shrunk
  // within the last write limit; the deadline then moves to the next look.
  bool still_writing(Clock::time_point now);

  // The watchdog runs until stop().
  void arm_watchdog();
  void on_watchdog();
  void stop();
  // An idle connection waits for the next request's first byte in a plain handler, not in a
  // coroutine: it then holds no coroutine frame at all.
  void wait_for_request();
  // A coroutine from the end of a wait until the next wait or the close; `self` rides in its
  // frame.
  static void spawn_serve(std::shared_ptr<Session> self, error_code waited);
  Awaitable<void> serve(std::shared_ptr<Session> self, error_code waited);
  Awaitable<error_code> read_header(Clock::time_point deadline);
  // Serves the request whose first byte has arrived; false when the connection must close.
  Awaitable<bool> serve_request(bool first);
  Awaitable<void> reply_and_close(int status, std::string_view body);
  Awaitable<void> close();

  std::shared_ptr<HttpServer::State> state_;
  std::shared_ptr<ConnectionHandle> handle_;
  tcp::socket& socket_;
  asio::steady_timer timer_;
  Clock::time_point accepted_at_;
  std::uint64_t id_;
  LiveTask live_task_;
  bool first_ = true;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timed_out_ = false;
  bool stopped_ = false;
  int unsent_at_check_ = -1;  // while a streamed write waits: its send queue at the last look
  Clock::time_point last_progress_;  // and when it last shrank
  std::string remote_;

  beast::flat_buffer buffer_;
  // Made for each request and dropped while the connection waits idle.
  std::unique_ptr<http::request_parser<http::buffer_body>> parser_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_ = Clock::time_point::max();
  bool close_after_ = false;
  // The served request's body and client watch, each on its own (body_reader.h,
  // client_watch.h).
  BodyReader body_{*this};
  ClientWatcher watch_{*this};
};

}  // namespace kestrova::server
