// The body reader: the whole body under its limits for the handler, and the drain of one the
// handler did not read.
#include "server/body_reader.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "server/session.h"

namespace kestrova::server {

namespace {

// Past the request's own bytes, at most this much of an unread body is drained to keep the
// connection; a longer rest closes it.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
constexpr std::size_t kBodyPieceBytes = 64 * 1024;

}  // namespace

void BodyReader::start(bool expect_continue) {
  taken_ = false;
  expect_continue_ = expect_continue;
  continue_sent_ = false;
}

void BodyReader::release() {
  std::vector<char>().swap(piece_);
}

// Not a coroutine of its own: the read's frame is the only one a piece costs.
Awaitable<BodyPiece> BodyReader::read_piece() {
  piece_.resize(kBodyPieceBytes);
  return session_.read_body_piece(piece_);
}

Awaitable<Result<std::string>> BodyReader::read(std::size_t limit, MemoryBudget::Charge* charge) {
  if (taken_) co_return std::string{};
  taken_ = true;
  auto& parser = session_.parser();
  const auto length = parser.content_length();
  if (length && *length > limit) {
    session_.close_after();
    co_return make_error("http: request body too large", ErrorKind::too_large);
  }
  if (expect_continue_ && !parser.is_done()) {
    const auto ec = co_await session_.write_bytes("HTTP/1.1 100 Continue\r\n\r\n",
                                                  Clock::now() + session_.settings().write_limit);
    if (ec) co_return make_error("writing 100 Continue: " + ec.message());
    continue_sent_ = true;
  }
  std::string body;
  if (length) body.reserve(static_cast<std::size_t>(*length));
  while (!parser.is_done()) {
    const BodyPiece piece = co_await read_piece();
    if (body.size() + piece.size > limit) {
      session_.close_after();
      co_return make_error("http: request body too large", ErrorKind::too_large);
    }
    if (charge != nullptr && !charge->grow(piece.size)) {
      session_.close_after();
      co_return make_error("http: request body over the memory budget", ErrorKind::over_budget);
    }
    body.append(piece_.data(), piece.size);
    if (piece.error) {
      session_.close_after();
      if (piece.timed_out) co_return make_error("read tcp " + session_.remote() + ": i/o timeout");
      if (piece.error == http::error::partial_message || piece.error == asio::error::eof) {
        co_return make_error("unexpected EOF");
      }
      co_return make_error(piece.error.message());
    }
  }
  co_return body;
}

Awaitable<bool> BodyReader::drain() {
  auto& parser = session_.parser();
  if (parser.is_done()) co_return true;
  if (expect_continue_ && !continue_sent_) co_return false;  // the client may never send it
  const auto length = parser.content_length_remaining();
  if (length && *length > kMaxDrainBytes) co_return false;
  std::size_t drained = 0;
  while (!parser.is_done()) {
    const BodyPiece piece = co_await read_piece();
    if (piece.error) co_return false;
    drained += piece.size;
    if (drained > kMaxDrainBytes) co_return false;
  }
  co_return true;
}

}  // namespace kestrova::server
