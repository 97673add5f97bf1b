/*
 * Serves one accepted connection with two coroutines: one loops over the requests, the other
 * cancels the socket operation that outruns the current deadline. The loop reads a request head
 * into a fresh parser, answers by itself what it cannot frame or route, and otherwise gives the
 * handler an exchange that is both request and reply. The exchange keeps the status, headers and
 * length rules; the session keeps the socket, the buffer and the flags that decide whether the
 * connection goes on. After the handler returns, finish() has to run, since it sends a reply the
 * handler never began and notices a body shorter than declared. The watchdog is stopped only after
 * close(), whose linger relies on it.
 */
#include "server/connection.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/live_tasks.h"
#include "server/target.h"

namespace kestrova::server {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Past the request's own bytes, at most this much of an unread body is drained to keep the
// connection; a longer rest closes it.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
// After the reply of a connection that is closed with unread input, the input is drained for
// a little while so that the reply is not destroyed by a reset.
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;
// Counted once from the start of the linger and not renewed by each read, so a peer that trickles
// bytes cannot stretch it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kBodyPieceBytes = 64 * 1024;

// Only space and tab count, the optional white space HTTP allows around a value. The result is a
// view into the same characters and lives no longer than they do.
std::string_view trim_spaces(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// False when the request has Transfer-Encoding and its last coding is not "chunked" (empty
// list elements do not count, as in any HTTP list).
template <class Request>
bool last_coding_chunked(const Request& request) {
  // Tells a request without Transfer-Encoding, which passes, from one whose header holds only
  // empty elements, which fails because `last` stays empty.
  bool any = false;
  std::string_view last;
  // The header may be repeated, and its fields count as one list in their order. "gzip, chunked,"
  // leaves "chunked" in `last` and passes; a field "chunked" followed by a field "gzip" leaves
  // "gzip" and fails.
  for (const auto& field : request) {
    if (field.name() != http::field::transfer_encoding) continue;
    any = true;
    std::string_view rest(field.value().data(), field.value().size());
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view element = trim_spaces(rest.substr(0, comma));
      if (!element.empty()) last = element;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return !any || equal_ignoring_case(last, "chunked");
}

// The IMF-fixdate of now, as the Date header carries it.
std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the caller's struct, where gmtime would share one between threads.
  gmtime_r(&now, &utc);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

// Header values must not smuggle line breaks into the reply.
void append_header_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  // Each CR or LF becomes one space, so a value with "\r\n" in it keeps its length and stays on
  // one header line.
  for (const char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

// Builds a whole reply for requests that do not reach the handler. Content-Length is written for
// an empty body too, since on a kept connection the client must know that the reply ends with its
// head.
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

class Session;

// One request and its reply, as the handler sees them.
class Exchange final : public Request, public ResponseWriter {
 public:
  Exchange(Session& session, ParsedTarget target);

  // The views returned here point into the session's parser, so they hold only until run() puts a
  // new parser in place for the next request.
  std::string_view method() const override;
  std::string_view target() const override;
  std::string_view path() const override { return target_.path; }
  std::string_view raw_query() const override { return target_.raw_query; }
  std::string_view header(std::string_view name) const override;
  std::string_view remote_address() const override;
  Awaitable<Result<std::string>> read_body(std::size_t limit) override;

  Headers& header() override { return reply_headers_; }
  // The first status wins and later calls change nothing. Nothing is sent yet: the head goes out
  // with the first write(), or in finish() if there was none.
  void write_header(int status) override {
    if (!status_) status_ = status;
  }
  Awaitable<Status> write(std::string_view body) override;

  // Completes a reply that the handler left unfinished.
  Awaitable<void> finish();

  bool failed() const { return failed_; }
  bool framing_broken() const { return framing_broken_; }

 private:
  Awaitable<Status> send(std::string_view body);
  std::string head();

  // A plain reference is enough, because the exchange lives in the frame of Session::run(), which
  // holds the session.
  Session& session_;
  ParsedTarget target_;
  Headers reply_headers_;
  std::optional<int> status_;
  bool head_sent_ = false;
  // Set when the handler gave no Content-Length: the first write was then taken for the entire
  // body, and a later write with bytes in it is refused.
  bool length_from_first_write_ = false;
  std::optional<std::uint64_t> declared_length_;
  // Counts what the handler passed to write(), before send() drops the body of a HEAD reply.
  std::uint64_t body_bytes_sent_ = 0;
  bool failed_ = false;
  // The reply ended short of its declared length, so the client would take the next reply for the
  // rest of this one.
  bool framing_broken_ = false;
};

// The state of one connection across its requests. run() and watchdog() each hold a shared pointer
// to it, so it lives until the later of them ends. The plain fields have no lock: both coroutines
// must run on the handle's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<HttpServer::State> state, std::shared_ptr<ConnectionHandle> handle,
          Clock::time_point accepted_at)
      : state_(std::move(state)),
        handle_(std::move(handle)),
        socket_(handle_->socket),
        timer_(handle_->strand),
        accepted_at_(accepted_at) {
    // A timer that was never given an expiry completes its wait at once, and the watchdog would
    // spin; the far future stands for "no deadline".
    timer_.expires_at(Clock::time_point::max());
    error_code ec;
    // The peer may be gone already; remote_ then stays empty and the session still starts.
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = format_peer(peer);
  }

  Awaitable<void> run();
  Awaitable<void> watchdog();

  // --- used by Exchange ---
  auto& parser() { return *parser_; }
  const std::string& remote() const { return remote_; }
  Clock::time_point write_deadline() const { return write_deadline_; }
  // The write limit runs from the first byte of the reply: time the handler spends before it
  // (a vendor exchange) is not charged to the client's reading.
  void start_reply() {
    // Only the first call of a request sets the deadline, so one limit covers the whole reply
    // however many writes it takes. run() puts it back to max for the next request.
    if (write_deadline_ == Clock::time_point::max()) {
      write_deadline_ = Clock::now() + state_->settings.write_limit;
    }
  }
  // Whether a reply head about to go out must first settle a body that the handler left
  // unread: drain it if that is cheap, else announce that the connection closes after it.
  bool body_unsettled() const { return !body_read_ && !closing() && !parser_->is_done(); }
  Awaitable<bool> drain_body();
  // True by a decision of this side, by the request's version and Connection header, or by a
  // shutdown. The parser can answer only once the header is complete. As the shutdown flag may
  // change at any moment, two calls within one request can differ.
  bool closing() const {
    return close_after_ || !parser_->keep_alive() || state_->shutting_down.load();
  }
  // Beast writes the version as a number, 10 for HTTP/1.0 and 11 for HTTP/1.1.
  bool http10() const { return parser_->get().version() < 11; }
  bool head_request() const { return parser_->get().method() == http::verb::head; }
  // Announced to the client only if called before the reply head is built; later it just ends the
  // connection after this reply.
  void close_after() { close_after_ = true; }
  Awaitable<error_code> write_bytes(std::string_view a, std::string_view b,
                                    Clock::time_point deadline);
  Awaitable<Result<std::string>> read_body(std::size_t limit);

 private:
  static std::string format_peer(const tcp::endpoint& peer) {
    auto address = peer.address();
    // A listener that takes both families sees an IPv4 client as a mapped IPv6 address; it is
    // turned back so that the client appears in its usual dotted form.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    std::string text;
    if (address.is_v6()) {
      // The brackets keep the colons of an IPv6 address apart from the one before the port.
      text += '[';
      text += address.to_string();
      text += ']';
    } else {
      text = address.to_string();
    }
    text += ':';
    text += std::to_string(peer.port());
    return text;
  }

  // Arms the watchdog; an operation running past `deadline` is cancelled (the socket stays
  // open, so a reply can still follow a failed body read).
  void set_deadline(Clock::time_point deadline) {
    // The flag speaks only of the operation about to start. Code that needs it must copy it before
    // clear_deadline(), which comes through here and wipes it.
    timed_out_ = false;
    deadline_ = deadline;
    // Moving the expiry cancels the pending wait and so wakes the watchdog, which finds the new
    // deadline and waits again.
    timer_.expires_at(deadline);
  }
  void clear_deadline() { set_deadline(Clock::time_point::max()); }

  Awaitable<error_code> read_first_byte(Clock::time_point deadline);
  Awaitable<error_code> read_header(Clock::time_point deadline);
  // One piece of the request body into chunk_, under the read limit.
  struct BodyPiece {
    // Counts the bytes at the front of chunk_, and is filled in even when `error` is set.
    std::size_t size = 0;
    error_code error;
    bool timed_out = false;
  };
  Awaitable<BodyPiece> read_body_piece();
  Awaitable<void> reply_and_close(int status, std::string_view body);
  Awaitable<void> close();

  std::shared_ptr<HttpServer::State> state_;
  std::shared_ptr<ConnectionHandle> handle_;
  // Refers into handle_, which the session shares, so the socket lives at least as long as the
  // session. handle_ must stay declared before it, as the constructor reads it here.
  tcp::socket& socket_;
  asio::steady_timer timer_;
  Clock::time_point accepted_at_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timed_out_ = false;
  bool stopped_ = false;
  std::string remote_;

  // Outlives the parser of each request: bytes read past the end of one request are the start of
  // the next and wait here.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // One limit for the header and the body together, set once per request; draining an unread body
  // falls under it too.
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_ = Clock::time_point::max();
  bool close_after_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  // Set as soon as the handler asks for the body, even if that read fails; the failures in
  // read_body() therefore mark the connection for closing themselves, as no drain will follow.
  bool body_read_ = false;
  std::vector<char> chunk_;
};

// Waits on the timer again and again. A wait ends because the time has come or because another
// coroutine moved or cancelled the timer; the error code is not consulted, as stopped_ and
// deadline_ tell the cases apart.
Awaitable<void> Session::watchdog() {
  auto self = shared_from_this();
  while (!stopped_) {
    error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
      // Set before the cancel, because the cancelled operation's coroutine reads it when it
      // resumes.
      timed_out_ = true;
      // The deadline is spent. Left in place with its expiry, it would fire over and over and
      // cancel the operations that follow.
      deadline_ = Clock::time_point::max();
      socket_.cancel(ec);
      timer_.expires_at(Clock::time_point::max());
    }
  }
}

// Kept apart from the header read so that the connection counts as idle until bytes arrive. They
// stay in buffer_, where read_header() picks them up; on an error n is 0 and the commit adds
// nothing.
Awaitable<error_code> Session::read_first_byte(Clock::time_point deadline) {
  set_deadline(deadline);
  error_code ec;
  const std::size_t n = co_await socket_.async_read_some(
      buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
  buffer_.commit(n);
  clear_deadline();
  co_return ec;
}

Awaitable<error_code> Session::read_header(Clock::time_point deadline) {
  set_deadline(deadline);
  error_code ec;
  co_await http::async_read_header(socket_, buffer_, *parser_,
                                   asio::redirect_error(asio::use_awaitable, ec));
  const bool timed_out = timed_out_;
  clear_deadline();
  // A cancelled read reports that it was aborted, so it is renamed. If the deadline passed just as
  // the read succeeded, ec is clear and the header still counts.
  if (timed_out && ec) ec = asio::error::timed_out;
  co_return ec;
}

Awaitable<error_code> Session::write_bytes(std::string_view a, std::string_view b,
                                           Clock::time_point deadline) {
  // The deadline is shared by all writes of a reply and may have passed between two of them; then
  // no write is begun.
  if (Clock::now() >= deadline) {
    close_after_ = true;
    co_return asio::error::timed_out;
  }
  set_deadline(deadline);
  error_code ec;
  // Both parts go out in one gathered write without being joined in memory, and either may be
  // empty. The characters must stay valid until the write has ended.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(a.data(), a.size()),
                                                  asio::buffer(b.data(), b.size())};
  co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  const bool timed_out = timed_out_;
  clear_deadline();
  if (ec) {
    // Some of the bytes may be out already, so no further reply could be told apart from this one.
    close_after_ = true;
    if (timed_out) ec = asio::error::timed_out;
  }
  co_return ec;
}

Awaitable<Session::BodyPiece> Session::read_body_piece() {
  chunk_.resize(kBodyPieceBytes);
  auto& parser = *parser_;
  // The parser writes into this memory and lowers `size` by what it stored. If 60000 of the 65536
  // bytes are still free afterwards, the piece is 5536 bytes long.
  parser.get().body().data = chunk_.data();
  parser.get().body().size = chunk_.size();
  // The same point in time for every piece, so a slow sender does not gain time by sending little
  // at once.
  set_deadline(read_deadline_);
  BodyPiece piece;
  co_await http::async_read(socket_, buffer_, parser,
                            asio::redirect_error(asio::use_awaitable, piece.error));
  piece.timed_out = timed_out_;
  clear_deadline();
  if (piece.error == http::error::need_buffer) piece.error = {};  // the piece is full
  piece.size = chunk_.size() - parser.get().body().size;
  co_return piece;
}

Awaitable<Result<std::string>> Session::read_body(std::size_t limit) {
  // The body can be had once; a second call gets an empty string and no error.
  if (body_read_) co_return std::string{};
  body_read_ = true;
  auto& parser = *parser_;
  const auto length = parser.content_length();
  // A declared length over the limit is refused before a byte is read and before 100 Continue is
  // sent. The body stays unread, hence the close.
  if (length && *length > limit) {
    close_after_ = true;
    co_return make_error("http: request body too large", ErrorKind::too_large);
  }
  // The client may hold its body back until it sees this line, which is sent only now that the
  // handler wants the body.
  if (expect_continue_ && !parser.is_done()) {
    const auto ec = co_await write_bytes("HTTP/1.1 100 Continue\r\n\r\n", {},
                                         Clock::now() + state_->settings.write_limit);
    if (ec) co_return make_error("writing 100 Continue: " + ec.message());
    continue_sent_ = true;
  }
  std::string body;
  // The length has passed the check against `limit`, so the client cannot make this reserve more
  // than that.
  if (length) body.reserve(static_cast<std::size_t>(*length));
  while (!parser.is_done()) {
    const BodyPiece piece = co_await read_body_piece();
    // A chunked body has no length to check beforehand, so this check bounds it. With a limit of
    // 100, pieces of 60 and 40 bytes pass, while 60 and 41 are refused before the append.
    if (body.size() + piece.size > limit) {
      close_after_ = true;
      co_return make_error("http: request body too large", ErrorKind::too_large);
    }
    body.append(chunk_.data(), piece.size);
    if (piece.error) {
      close_after_ = true;
      if (piece.timed_out) co_return make_error("read tcp " + remote_ + ": i/o timeout");
      if (piece.error == http::error::partial_message || piece.error == asio::error::eof) {
        co_return make_error("unexpected EOF");
      }
      co_return make_error(piece.error.message());
    }
  }
  co_return body;
}

// Reads and drops what is left of a request body the handler did not read, if little is left.
Awaitable<bool> Session::drain_body() {
  auto& parser = *parser_;
  if (parser.is_done()) co_return true;
  if (expect_continue_ && !continue_sent_) co_return false;  // the client may never send it
  const auto length = parser.content_length_remaining();
  // Decided without reading when the length is known; a chunked body has none and is bounded by
  // the count in the loop.
  if (length && *length > kMaxDrainBytes) co_return false;
  std::size_t drained = 0;
  while (!parser.is_done()) {
    const BodyPiece piece = co_await read_body_piece();
    if (piece.error) co_return false;
    drained += piece.size;
    // Four full pieces make exactly 262144 bytes and still pass; one byte more gives up.
    if (drained > kMaxDrainBytes) co_return false;
  }
  co_return true;
}

Awaitable<void> Session::reply_and_close(int status, std::string_view body) {
  close_after_ = true;
  // Kept in a local, since write_bytes() takes views that must outlast its suspension.
  const std::string reply = simple_reply(status, body, true);
  (void)co_await write_bytes(reply, {}, Clock::now() + state_->settings.write_limit);
}

// Runs while the watchdog still runs, so the linger ends on time whatever the peer does.
Awaitable<void> Session::close() {
  error_code ec;
  if (socket_.is_open()) {
    // Ends only the sending side: the client sees the end of the reply while this side can still
    // read.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // Drain what the client still sends for a moment, so that our reply is not lost to a
    // reset caused by unread input.
    if (!ec && !state_->shutting_down.load()) {
      set_deadline(Clock::now() + kLingerTime);
      std::size_t drained = 0;
      std::array<char, 16 * 1024> sink;
      // Ends at the byte limit, at the client's own close, or when the watchdog cancels the read
      // at the deadline; the last two show up as an error.
      while (drained < kMaxLingerBytes) {
        const std::size_t n = co_await socket_.async_read_some(
            asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        drained += n;
        if (ec) break;
      }
      clear_deadline();
    }
    socket_.close(ec);
  }
}

Awaitable<void> Session::run() {
  auto self = shared_from_this();
  LiveTask live_task;
  const auto& settings = state_->settings;
  bool first = true;
  while (true) {
    // Bytes already in the buffer mean that the client has sent its next request ahead, so there
    // is nothing to wait for.
    if (buffer_.size() == 0) {
      // Stored before the shutdown flag is read. A shutdown that sets its flag first and looks at
      // `idle` afterwards then either finds this connection idle or is noticed on the next line.
      handle_->idle.store(true);
      if (state_->shutting_down.load()) break;
      // A new connection gets the read limit counted from its accept; one that has served a
      // request gets the idle limit from now.
      const auto deadline =
          first ? accepted_at_ + settings.read_limit : Clock::now() + settings.idle_limit;
      if (co_await read_first_byte(deadline)) break;
    }
    handle_->idle.store(false);
    // For the first request the wait for its first byte is included; for later ones the limit
    // starts when their bytes are here.
    read_deadline_ = (first ? accepted_at_ : Clock::now()) + settings.read_limit;
    first = false;

    // A Beast parser takes one message only, so each request gets a new one, and the per-request
    // flags are reset with it.
    parser_.emplace();
    parser_->body_limit(boost::none);  // the handler's read applies its own limit
    body_read_ = false;
    continue_sent_ = false;
    close_after_ = false;
    write_deadline_ = Clock::time_point::max();

    if (auto ec = co_await read_header(read_deadline_)) {
      if (ec == http::error::header_limit) {
        co_await reply_and_close(431, "431 Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // The comparison by category catches the parser's own errors, such as a malformed request
        // line. Errors of the socket belong to other categories and get no reply.
        co_await reply_and_close(400, "400 Bad Request");
      }
      break;  // timed out, or the client went away: no reply
    }
    auto& request = parser_->get();
    const bool http11 = request.version() >= 11;
    // Counted instead of looked up, because a second Host is refused as well; HTTP/1.0 may leave
    // it out.
    std::size_t hosts = 0;
    for (const auto& field : request) {
      if (field.name() == http::field::host) ++hosts;
    }
    if (http11 && hosts == 0) {
      co_await reply_and_close(400, "400 Bad Request: missing required Host header");
      break;
    }
    if (hosts > 1) {
      co_await reply_and_close(400, "400 Bad Request: too many Host headers");
      break;
    }
    // A body whose last transfer coding is not chunked has no length a server can find, and
    // reading it as empty would serve its bytes as the next request.
    if (!last_coding_chunked(request)) {
      co_await reply_and_close(400, "400 Bad Request: unsupported transfer coding");
      break;
    }
    const std::string_view target(request.target().data(), request.target().size());
    // The asterisk form asks about the server as a whole and belongs to OPTIONS alone, so it is
    // answered here without the handler.
    if (target == "*") {
      if (request.method() != http::verb::options) {
        co_await reply_and_close(400, "400 Bad Request");
        break;
      }
      // Nothing will read a body sent with this request, so an unfinished one means closing.
      const bool close_now = closing() || !parser_->is_done();
      const std::string reply = simple_reply(200, {}, close_now);
      if (co_await write_bytes(reply, {}, Clock::now() + settings.write_limit) || close_now) {
        break;
      }
      continue;
    }
    auto parsed = parse_target(target);
    if (!parsed) {
      co_await reply_and_close(400, "400 Bad Request");
      break;
    }
    const auto expect = request[http::field::expect];
    expect_continue_ =
        http11 && equal_ignoring_case(trim_spaces({expect.data(), expect.size()}), "100-continue");

    Exchange exchange(*this, std::move(*parsed));
    try {
      co_await state_->handler(exchange, exchange);
    } catch (const std::exception& e) {
      KLOG("http: panic serving %s: %s", remote_, e.what());
      // Leaves without finish(), yet still passes through close() below.
      break;  // the reply may be half written: the connection cannot go on
    }
    co_await exchange.finish();
    if (exchange.failed() || exchange.framing_broken()) break;
    // The reply head has settled the unread body: drained, or announced as a close.
    if (closing() || !parser_->is_done()) break;
  }
  co_await close();
  // Set before the cancel: the cancel wakes the watchdog, which leaves its loop only if it finds
  // the flag.
  stopped_ = true;
  timer_.cancel();
}

Exchange::Exchange(Session& session, ParsedTarget target)
    : session_(session), target_(std::move(target)) {}

std::string_view Exchange::method() const {
  const auto m = session_.parser().get().method_string();
  return {m.data(), m.size()};
}

std::string_view Exchange::target() const {
  const auto t = session_.parser().get().target();
  return {t.data(), t.size()};
}

// The first field of that name wins, compared without regard to case. A missing header and an
// empty one look the same to the caller.
std::string_view Exchange::header(std::string_view name) const {
  for (const auto& field : session_.parser().get()) {
    const auto n = field.name_string();
    if (equal_ignoring_case({n.data(), n.size()}, name)) {
      const auto v = field.value();
      return trim_spaces({v.data(), v.size()});
    }
  }
  return {};
}

std::string_view Exchange::remote_address() const {
  return session_.remote();
}

Awaitable<Result<std::string>> Exchange::read_body(std::size_t limit) {
  co_return co_await session_.read_body(limit);
}

std::string Exchange::head() {
  const int status = status_.value_or(200);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : reply_headers_.fields()) {
    // The handler's own Connection header is dropped, because only the session knows whether the
    // connection goes on; the header is written below from its state.
    if (equal_ignoring_case(name, "Connection")) continue;
    append_header_line(out, name, value);
  }
  if (!reply_headers_.has("Date")) append_header_line(out, "Date", http_date());
  if (session_.closing()) {
    append_header_line(out, "Connection", "close");
  } else if (session_.http10()) {
    // HTTP/1.0 closes by default, so keeping the connection must be said; in HTTP/1.1 it goes
    // without saying.
    append_header_line(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

Awaitable<Status> Exchange::send(std::string_view body) {
  const bool first = !head_sent_;
  head_sent_ = true;
  // Must come before head() is called: a failed drain marks the connection for closing, and the
  // head has to announce that.
  if (first && session_.body_unsettled() && !co_await session_.drain_body()) {
    session_.close_after();
  }
  std::string head_text;
  if (first) {
    session_.start_reply();
    head_text = head();
  }
  // A HEAD reply carries the headers of the full reply, Content-Length included, but no body.
  if (session_.head_request()) body = {};
  if (const auto ec = co_await session_.write_bytes(head_text, body, session_.write_deadline())) {
    failed_ = true;
    co_return make_error(
        "write tcp " + session_.remote() + ": " +
        (ec == asio::error::timed_out ? std::string("i/o timeout") : ec.message()));
  }
  co_return Status{};
}

Awaitable<Status> Exchange::write(std::string_view body) {
  if (failed_) co_return make_error("write on a failed connection");
  if (!head_sent_) {
    if (!status_) status_ = 200;
    const auto declared = reply_headers_.get("Content-Length");
    if (declared.empty()) {
      reply_headers_.set("Content-Length", std::to_string(body.size()));
      length_from_first_write_ = true;
      declared_length_ = body.size();
    } else {
      declared_length_ = std::strtoull(std::string(declared).c_str(), nullptr, 10);
    }
  } else if (length_from_first_write_ && !body.empty()) {
    co_return make_error("http: reply already complete");
  }
  // With 10 bytes declared and 6 written, a write of 5 would make 11 and is refused as a whole;
  // none of it is sent.
  if (declared_length_ && body_bytes_sent_ + body.size() > *declared_length_) {
    co_return make_error("http: wrote more than the declared Content-Length");
  }
  body_bytes_sent_ += body.size();
  co_return co_await send(body);
}

// Sends the head of a reply the handler never began, with status 200 and length 0 unless the
// handler set others, then compares the bytes written with the length declared.
Awaitable<void> Exchange::finish() {
  if (failed_) co_return;
  if (!head_sent_) {
    if (!status_) status_ = 200;
    if (!reply_headers_.has("Content-Length")) {
      reply_headers_.set("Content-Length", "0");
      declared_length_ = 0;
    } else {
      declared_length_ =
          std::strtoull(std::string(reply_headers_.get("Content-Length")).c_str(), nullptr, 10);
    }
    (void)co_await send({});
  }
  if (declared_length_ && body_bytes_sent_ < *declared_length_) {
    framing_broken_ = true;  // the client waits for bytes that never come
    session_.close_after();
  }
}

}  // namespace

Awaitable<void> serve_connection(std::shared_ptr<HttpServer::State> state,
                                 std::shared_ptr<ConnectionHandle> handle,
                                 Clock::time_point accepted_at) {
  auto session = std::make_shared<Session>(std::move(state), handle, accepted_at);
  // The detached watchdog takes its own reference to the session once it starts and ends when
  // run() sets stopped_; until then the local pointer here keeps the session alive.
  asio::co_spawn(handle->strand, session->watchdog(), asio::detached);
  co_await session->run();
}

}  // namespace kestrova::server
