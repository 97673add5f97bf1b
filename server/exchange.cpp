// One exchange as the handler sees it: the request's line, headers and body on demand, and
// the reply: its head (status, headers, Date, Connection) and body, under the Content-Length
// rules, written through the session.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>

#include "server/chunk_framing.h"
#include "server/session.h"

namespace kestrova::server {

std::string_view trim_spaces(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The IMF-fixdate of now, as the Date header carries it.
std::string_view http_date() {
  // The text changes once a second; each thread keeps its own, since gmtime_r takes a lock of
  // the C library's that every replying thread would otherwise meet on each reply.
  thread_local std::time_t stamp_second = -1;
  // The returned view points into this buffer, so it must be copied before the thread formats a
  // later second; append_header_line() copies it at once.
  thread_local char stamp[64];
  thread_local std::size_t stamp_size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != stamp_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    stamp_size = std::strftime(stamp, sizeof stamp, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    stamp_second = now;
  }
  return {stamp, stamp_size};
}

// Header values must not smuggle line breaks into the reply.
void append_header_line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  // Checked with memchr, which is vectorised, and mended only when needed: the character
  // loop this replaces was 6 % of the instructions of a /health request.
  if (!value.empty() && (std::memchr(value.data(), '\r', value.size()) != nullptr ||
                         std::memchr(value.data(), '\n', value.size()) != nullptr)) {
    // The value is the tail of `out` at this moment, so the range covers its last value.size()
    // characters. This must happen before the closing line break is added, which would shift the
    // range.
    std::replace_if(
        out.end() - static_cast<std::ptrdiff_t>(value.size()), out.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
  }
  out += "\r\n";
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

// The first field of that name wins, without regard to case; missing and empty give the same empty
// view.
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

Awaitable<Result<std::string>> Exchange::read_body(std::size_t limit,
                                                   MemoryBudget::Charge* charge) {
  co_return co_await session_.read_body(limit, charge);
}

ClientWatch Exchange::watch_client(std::function<void()> on_gone) {
  session_.start_watch(std::move(on_gone));
  // The closure holds the session by reference, so the watch must not outlive the session.
  return ClientWatch([&session = session_] { session.end_watch(); });
}

std::string Exchange::head() {
  const int status = status_.value_or(200);
  std::string out;
  out.reserve(512);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (std::size_t i = 0; i < reply_headers_.size(); ++i) {
    const auto [name, value] = reply_headers_[i];
    // Skipped because the session decides whether the connection goes on; the header is written
    // below from its state.
    if (equal_ignoring_case(name, "Connection")) continue;
    append_header_line(out, name, value);
  }
  if (!reply_headers_.has("Date")) append_header_line(out, "Date", http_date());
  if (session_.closing()) {
    append_header_line(out, "Connection", "close");
  } else if (session_.http10()) {
    append_header_line(out, "Connection", "keep-alive");
  }
  out += "\r\n";
  return out;
}

// Turns a failed write into the handler's error and marks the reply as failed, after which further
// writes are refused and finish() does nothing. A timeout gets a kind of its own, so that callers
// can tell a slow client from a broken connection.
Status Exchange::write_failure(const error_code& ec) {
  failed_ = true;
  if (ec == asio::error::timed_out) {
    return make_error("write tcp " + session_.remote() + ": i/o timeout", ErrorKind::too_slow);
  }
  return make_error("write tcp " + session_.remote() + ": " + ec.message());
}

// Hands out the head once and an empty string afterwards, so the callers can put the result in
// front of whatever they write without asking whether it is the first time.
Awaitable<std::string> Exchange::take_head() {
  std::string head_text;
  if (head_sent_) co_return head_text;
  head_sent_ = true;
  if (session_.body_unsettled()) {
    // Settled before head() runs, because a failed drain must show up as "Connection: close". The
    // write limit starts only after the drain, so the drain is not charged to it.
    const bool drained = co_await session_.drain_body();
    if (!drained) session_.close_after();
  }
  session_.start_reply();
  head_text = head();
  co_return head_text;
}

Awaitable<Status> Exchange::send(std::span<const std::string_view> body) {
  // Held in this frame, since the session writes from a view of it.
  std::string head_text = co_await take_head();
  if (session_.head_request()) body = {};
  if (const auto ec = co_await session_.write_bytes(head_text, body, session_.write_deadline())) {
    co_return write_failure(ec);
  }
  co_return Status{};
}

// HTTP/1.0 has no chunked coding and a HEAD reply has no body. Once a head is out, only a reply
// that was begun as chunked can go on so.
bool Exchange::can_stream() const {
  return !session_.http10() && !session_.head_request() && (!head_sent_ || chunked_);
}

// The HTTP/1.0 way to stream: the end of the connection marks the end of the body. It must be
// chosen before the head is sent, which has to announce the close; a return of false changes
// nothing.
bool Exchange::stream_until_close() {
  if (head_sent_ || !session_.http10() || session_.head_request()) return false;
  until_close_ = true;
  session_.close_after();
  return true;
}

Awaitable<Status> Exchange::write_chunk(std::span<const std::string_view> pieces) {
  if (failed_) co_return make_error("write on a failed connection");
  if ((!until_close_ && !can_stream()) || chunks_ended_) {
    co_return make_error("http: this reply cannot take a chunk");
  }
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  if (until_close_) {
    if (!head_sent_) {
      if (!status_) status_ = 200;
      // With neither a length nor a transfer coding in the head, the client reads until the close.
      reply_headers_.remove("Content-Length");
      reply_headers_.remove("Transfer-Encoding");
    }
    std::string head_text = co_await take_head();
    std::vector<std::string_view> out;
    out.reserve(pieces.size() + 1);
    out.emplace_back(head_text);
    out.insert(out.end(), pieces.begin(), pieces.end());
    if (const auto ec = co_await session_.write_streamed(out)) co_return write_failure(ec);
    body_bytes_sent_ += size;
    co_return Status{};
  }
  if (!head_sent_) {
    if (!status_) status_ = 200;
    // A length and chunked coding exclude each other, so one set by the handler is removed.
    reply_headers_.remove("Content-Length");
    reply_headers_.set("Transfer-Encoding", "chunked");
    chunked_ = true;
  }
  std::string head_text = co_await take_head();
  // An empty first call still sends the head, which lets the handler start a reply before it has
  // data.
  if (size == 0 && head_text.empty()) co_return Status{};  // an empty chunk would end the reply
  std::vector<std::string_view> out;
  // Room for the pieces plus the head, the size line and the chunk's end mark.
  out.reserve(pieces.size() + 3);
  out.emplace_back(head_text);
  // All pieces form one chunk: 10 and 6 bytes go out under a single size line for 16. The line is
  // a named local because `out` holds only a view of it.
  const std::string size_line = size == 0 ? std::string() : chunk_size_line(size);
  out.emplace_back(size_line);
  out.insert(out.end(), pieces.begin(), pieces.end());
  if (size != 0) out.emplace_back(kChunkEnd);
  if (const auto ec = co_await session_.write_streamed(out)) co_return write_failure(ec);
  body_bytes_sent_ += size;
  co_return Status{};
}

Awaitable<Status> Exchange::end_chunks() {
  if (failed_) co_return make_error("write on a failed connection");
  if ((!chunked_ && !until_close_) || chunks_ended_) {
    co_return make_error("http: no chunked reply to end");
  }
  if (until_close_) {
    // A reply that sent nothing yet still has its head to send.
    Status sent = head_sent_ ? Status{} : co_await write_chunk({});
    // Stays false if the head could not be sent, so the reply does not count as ended.
    chunks_ended_ = sent.ok();
    co_return sent;
  }
  // Set before the write suspends, so a second call or a late chunk is refused.
  chunks_ended_ = true;
  const std::string_view last = kLastChunk;
  if (const auto ec = co_await session_.write_streamed(std::span(&last, 1))) {
    co_return write_failure(ec);
  }
  co_return Status{};
}

Awaitable<Status> Exchange::write(std::string_view body) {
  // The span points at the parameter in this coroutine's frame, which lives until the awaited
  // write is over.
  co_return co_await write_gathered(std::span<const std::string_view>(&body, 1));
}

Awaitable<Status> Exchange::write_gathered(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  if (failed_) co_return make_error("write on a failed connection");
  if (chunked_ || until_close_) co_return make_error("http: a streamed reply takes only chunks");
  if (!head_sent_) {
    if (!status_) status_ = 200;
    const auto declared = reply_headers_.get("Content-Length");
    // Without a length from the handler, the first write is taken for the whole body, and its
    // pieces are summed to declare it.
    if (declared.empty()) {
      reply_headers_.set("Content-Length", std::to_string(size));
      length_from_first_write_ = true;
      declared_length_ = size;
    } else {
      declared_length_ = std::strtoull(std::string(declared).c_str(), nullptr, 10);
    }
  } else if (length_from_first_write_ && size != 0) {
    co_return make_error("http: reply already complete");
  }
  // With 10 bytes declared and 6 written, pieces of 3 and 2 would make 11, so the whole call is
  // refused and none of them is sent.
  if (declared_length_ && body_bytes_sent_ + size > *declared_length_) {
    co_return make_error("http: wrote more than the declared Content-Length");
  }
  body_bytes_sent_ += size;
  co_return co_await send(pieces);
}

Awaitable<void> Exchange::finish() {
  if (failed_) co_return;
  // The handler chose to stream until the close but wrote nothing; a call without pieces sends
  // just the head.
  if (until_close_ && !head_sent_) (void)co_await write_chunk({});
  if (chunked_ || until_close_) {
    // Both ways of streaming need end_chunks(); a reply left without it counts as cut, and the
    // connection is not used again.
    if (!chunks_ended_) {
      framing_broken_ = true;  // cut: the client must not take it for a whole reply
      session_.close_after();
    }
    co_return;
  }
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
  // With 10 bytes declared and 6 written, the client would take the start of the next reply for
  // the missing 4.
  if (declared_length_ && body_bytes_sent_ < *declared_length_) {
    framing_broken_ = true;  // the client waits for bytes that never come
    session_.close_after();
  }
}

}  // namespace kestrova::server
