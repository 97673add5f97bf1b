#include "tools/vendor_sim/server.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "common/logger.h"
#include "tools/vendor_sim/encode.h"
#include "tools/vendor_sim/plan.h"
#include "tools/vendor_sim/request_check.h"
#include "tools/vendor_sim/scenario.h"

namespace kestrova::vendor_sim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Stream = ssl::stream<beast::tcp_stream>;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandshakeLimit = 10s;
constexpr auto kReadLimit = 60s;   // for reading one request
constexpr auto kWriteLimit = 60s;  // for each single write
constexpr auto kHoldLimit = 120s;
constexpr auto kShutdownLimit = 5s;
constexpr std::size_t kChunkTarget = 64 * 1024;  // records are sent in chunks of about this size

enum class After { kKeep, kClose, kDrop };

void set_cloexec(int fd) {
  // Keeps sockets out of the espeak-ng children.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

beast::tcp_stream& lowest(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(use_awaitable);
}

// `log_id`: the X-Tt-Logid of an answer to an accepted request; empty: none.
awaitable<void> write_plain(Stream& stream, unsigned status, std::string body, bool keep_alive,
                            std::string log_id = {}) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(status);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  if (!log_id.empty()) response.set("X-Tt-Logid", log_id);
  response.keep_alive(keep_alive);
  response.body() = std::move(body);
  response.prepare_payload();
  lowest(stream).expires_after(kWriteLimit);
  co_await http::async_write(stream, response, use_awaitable);
  lowest(stream).expires_never();
}

awaitable<void> write_chunk(Stream& stream, std::string& pending) {
  if (pending.empty()) co_return;  // an empty chunk would end the body
  lowest(stream).expires_after(kWriteLimit);
  co_await asio::async_write(stream, http::make_chunk(asio::buffer(pending)), use_awaitable);
  lowest(stream).expires_never();
  pending.clear();
}

awaitable<After> write_stream(Stream& stream, const Plan& plan, bool keep_alive) {
  http::response<http::empty_body> response;
  response.version(11);
  response.result(plan.status);
  response.set(http::field::content_type, "application/json");
  // The vendor's id of the exchange for its support; here one a test can predict.
  response.set("X-Tt-Logid", "sim-" + plan.request_id);
  response.keep_alive(keep_alive);
  response.chunked(true);
  http::response_serializer<http::empty_body> serializer(response);
  lowest(stream).expires_after(kWriteLimit);
  co_await http::async_write_header(stream, serializer, use_awaitable);
  lowest(stream).expires_never();

  std::string pending;
  // When the first audio record has left, on the clock every process of the machine shares,
  // so that a client can tell how long its first audio byte took after it.
  enum class FirstAudio { kNotYet, kPending, kSent } first_audio = FirstAudio::kNotYet;
  const auto flush = [&]() -> awaitable<void> {
    co_await write_chunk(stream, pending);
    if (first_audio == FirstAudio::kPending) {
      first_audio = FirstAudio::kSent;
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      KLOG("first audio sent: request %s at %d ns", plan.request_id,
           static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    }
  };
  for (const Step& step : plan.steps) {
    switch (step.kind) {
      case Step::Kind::kBytes:
      case Step::Kind::kAudio:
        if (step.kind == Step::Kind::kAudio && first_audio == FirstAudio::kNotYet) {
          first_audio = FirstAudio::kPending;
        }
        pending += step_bytes(step, plan.request_id);
        if (pending.size() >= kChunkTarget) co_await flush();
        break;
      case Step::Kind::kPause:
        co_await flush();
        co_await pause_for(step.pause);
        break;
      case Step::Kind::kAbort:
        co_await flush();
        co_return After::kDrop;
    }
  }
  co_await flush();
  lowest(stream).expires_after(kWriteLimit);
  co_await asio::async_write(stream, http::make_chunk_last(), use_awaitable);
  lowest(stream).expires_never();
  co_return keep_alive ? After::kKeep : After::kClose;
}

enum class HoldEnd { kReleased, kExpired, kAbandoned };

// Waits until the hold is released (release_all sets the timer's expiry to the earliest time,
// a mark that no wait can miss), its time is up, or the client has hung up: shut its sending
// side or reset the connection, whatever unread bytes come before that. Looked at every 20 ms:
// nothing here reads from the connection or waits on it, so a release is never held up.
awaitable<HoldEnd> hold_while_client_stays(Stream& stream,
                                           std::shared_ptr<asio::steady_timer> timer) {
  const int fd = lowest(stream).socket().native_handle();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    if (timer->expiry() == asio::steady_timer::time_point::min()) co_return HoldEnd::kReleased;
    pollfd peer{fd, POLLRDHUP, 0};
    if (::poll(&peer, 1, 0) == 1 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      co_return HoldEnd::kAbandoned;
    }
    if (asio::steady_timer::clock_type::now() >= timer->expiry()) co_return HoldEnd::kExpired;
    tick.expires_after(20ms);
    beast::error_code ignored;
    co_await tick.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
}

// Closes the TCP connection under the TLS layer: no close_notify, no chunked terminator.
void drop(Stream& stream) {
  auto& socket = lowest(stream).socket();
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Ends the connection the way an HTTP server ends a keep-alive connection: TLS close_notify,
// then the TCP close, without waiting for the peer's close_notify.
awaitable<void> close_with_notify(Stream& stream) {
  beast::error_code ignored;
  // With reading shut, the shutdown's wait for the peer's close_notify ends at once.
  lowest(stream).socket().shutdown(tcp::socket::shutdown_receive, ignored);
  lowest(stream).expires_after(kShutdownLimit);
  co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ignored));
  lowest(stream).socket().close(ignored);
}

// Whether TLS holds bytes not yet read: decrypted ones, or records still in its input buffer.
bool tls_holds_input(Stream& stream) {
  SSL* ssl = stream.native_handle();
  return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

// True when bytes (or the peer's close) arrive within `limit`. Waits on the socket itself, so
// that an idle connection can still be closed with a close_notify when the time is up.
awaitable<bool> readable_within(Stream& stream, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  beast::error_code wait_error;
  beast::error_code timer_error;
  const auto first =
      co_await (lowest(stream).socket().async_wait(
                    tcp::socket::wait_read, asio::redirect_error(use_awaitable, wait_error)) ||
                timer.async_wait(asio::redirect_error(use_awaitable, timer_error)));
  co_return first.index() == 0;
}

// Closes the TCP connection with a reset.
void reset(Stream& stream) {
  auto& socket = lowest(stream).socket();
  beast::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// The speech in the asked format, with what a decoder makes of it; no bytes when it cannot
// be encoded.
awaitable<Speech> speak_on_pool(SpeechMaker* speech, std::string text, std::string format,
                                std::size_t speaker, bool styled) {
  Speech out;
  out.format = format;
  std::shared_ptr<const std::string> wav = speech->speak(text, speaker, styled);
  if (!wav) co_return out;
  const SampleCount decoded = decoded_samples(*wav, format);
  out.samples = decoded.samples;
  out.sample_rate = decoded.sample_rate;
  if (format == "wav") {
    out.bytes = std::move(wav);
    co_return out;
  }
  auto encoded = encode_speech(*wav, format);
  if (!encoded) {
    KLOG("encoding as %s failed: %s", format, encoded.error().message);
    co_return out;
  }
  out.bytes = std::make_shared<const std::string>(std::move(encoded.value()));
  co_return out;
}

struct Reply {
  unsigned status;
  std::string body;
};

Reply control(Recorder& recorder, const RecordedRequest& request) {
  const auto only = [&](const char* method, auto answer) -> Reply {
    if (request.method != method) return {405, "use " + std::string(method) + "\n"};
    return answer();
  };
  if (request.target == "/_sim/requests") {
    return only("GET", [&] { return Reply{200, recorder.requests_text()}; });
  }
  if (request.target == "/_sim/connections") {
    return only("GET", [&] { return Reply{200, std::to_string(recorder.connections())}; });
  }
  if (request.target == "/_sim/heads") {
    return only("GET", [&] { return Reply{200, std::to_string(recorder.heads())}; });
  }
  if (request.target == "/_sim/abandoned") {
    return only("GET", [&] { return Reply{200, std::to_string(recorder.abandoned())}; });
  }
  if (request.target == "/_sim/held") {
    return only("GET", [&] { return Reply{200, std::to_string(recorder.held())}; });
  }
  if (request.target == "/_sim/release") {
    return only("POST", [&] {
      const int released = recorder.release_all();
      KLOG("released %d held requests", released);
      return Reply{200, std::to_string(released)};
    });
  }
  return {404, "no control endpoint " + request.target + "\n"};
}

}  // namespace

Server::Server(asio::io_context& io, ssl::context& tls, const Options& options, Recorder& recorder,
               SpeechMaker& speech, asio::thread_pool& speech_pool)
    : io_(io),
      tls_(tls),
      options_(options),
      recorder_(recorder),
      speech_(speech),
      speech_pool_(speech_pool),
      acceptor_(io) {}

Result<int> Server::listen() {
  beast::error_code ec;
  const auto address = asio::ip::make_address(options_.listen_host, ec);
  if (ec) return make_error("bad listen address: " + ec.message());
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(options_.listen_port));
  if (acceptor_.open(endpoint.protocol(), ec); ec) return make_error("open: " + ec.message());
  set_cloexec(acceptor_.native_handle());
  if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec); ec) {
    return make_error("SO_REUSEADDR: " + ec.message());
  }
  if (acceptor_.bind(endpoint, ec); ec) return make_error("bind: " + ec.message());
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return make_error("listen: " + ec.message());
  }
  return static_cast<int>(acceptor_.local_endpoint().port());
}

void Server::start() {
  asio::co_spawn(asio::make_strand(io_), accept_loop(), asio::detached);
}

awaitable<void> Server::accept_loop() {
  // Runs for the life of the process; only closing the acceptor ends it.
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(
        asio::any_io_executor(asio::make_strand(io_)), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      KLOG("accept failed: %s", ec.message());
      co_await pause_for(50ms);
      continue;
    }
    set_cloexec(socket.native_handle());
    // Headers and records go out in separate small writes; Nagle would hold them back.
    socket.set_option(tcp::no_delay(true), ec);
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket)), asio::detached);
  }
}

awaitable<void> Server::session(tcp::socket socket) {
  Stream stream(std::move(socket), tls_);
  int serial = 0;       // given when the connection carries its first synthesis request
  bool served = false;  // a request has been read on this connection
  try {
    lowest(stream).expires_after(kHandshakeLimit);
    co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
    beast::flat_buffer buffer;
    // One pass per request; ends when the client goes away, idles too long or asks to close.
    for (;;) {
      // Between requests the connection waits at most the keep-alive time for the next one;
      // bytes already buffered (here or inside TLS) are the next request. Before the first
      // request no such wait: its bytes may have come with the handshake and sit in the TLS
      // engine.
      if (served && buffer.size() == 0 && !tls_holds_input(stream) &&
          !co_await readable_within(stream, options_.keepalive)) {
        KLOG("connection %d: idle for %d ms, closing", serial,
             static_cast<int>(options_.keepalive.count()));
        co_await close_with_notify(stream);
        co_return;
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(64 * 1024 * 1024);
      lowest(stream).expires_after(kReadLimit);
      beast::error_code ec;
      co_await http::async_read_header(stream, buffer, parser,
                                       asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      served = true;
      if (!parser.get().target().starts_with("/_sim/")) recorder_.count_head();
      // A client that asks for it waits for "100 Continue" before it sends the body; the
      // request is refused later all the same, Expect is not what the vendor is sent.
      if (parser.get()[http::field::expect] == "100-continue") {
        http::response<http::empty_body> go_on(http::status::continue_, 11);
        co_await http::async_write(stream, go_on, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      lowest(stream).expires_never();
      http::request<http::string_body> request = parser.release();
      const bool keep_alive = request.keep_alive();

      RecordedRequest recorded;
      recorded.method = std::string(request.method_string());
      recorded.target = std::string(request.target());
      for (const auto& field : request) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = std::move(request.body());

      if (recorded.target.starts_with("/_sim/")) {
        Reply reply = control(recorder_, recorded);
        co_await write_plain(stream, reply.status, std::move(reply.body), keep_alive);
        if (!keep_alive) break;
        continue;
      }

      if (serial == 0) serial = recorder_.next_connection_serial();
      recorded.connection = serial;
      recorded.additions = additions_of(recorded.body);
      recorder_.record(recorded);

      auto checked = check_request(recorded, options_);
      if (auto* rejection = std::get_if<Rejection>(&checked)) {
        KLOG("connection %d: refused with %d: %s", serial, rejection->status, rejection->message);
        co_await write_plain(stream, rejection->status, rejection->message + "\n", keep_alive);
        if (!keep_alive) break;
        continue;
      }
      const auto& accepted = std::get<AcceptedRequest>(checked);
      auto scenario = parse_scenario(accepted.text);
      Speech speech;
      speech.format = accepted.format;
      if (scenario && needs_speech(scenario.value())) {
        speech = co_await asio::co_spawn(
            speech_pool_.get_executor(),
            speak_on_pool(&speech_, scenario.value().spoken, accepted.format, accepted.speaker,
                          accepted.styled),
            use_awaitable);
      }
      // Only a WAV has headers to lay over the records; other formats go out in cuts.
      const WavHeaders headers =
          accepted.format == "wav" ? options_.wav_headers : WavHeaders::kOnce;
      auto plan = scenario ? make_plan(scenario.value(), accepted.request_id, speech, headers,
                                       accepted.words)
                           : Result<Plan>(scenario.error());
      if (!plan) {
        KLOG("connection %d: bad scenario: %s", serial, plan.error().message);
        co_await write_plain(stream, 400, plan.error().message + "\n", keep_alive);
        if (!keep_alive) break;
        continue;
      }
      KLOG("connection %d: request %s, scenario %s", serial, accepted.request_id,
           scenario.value().name);

      if (plan.value().unanswered == Unanswered::kTcp) {
        drop(stream);
        co_return;
      }
      if (plan.value().unanswered == Unanswered::kNotify) {
        co_await close_with_notify(stream);
        co_return;
      }
      if (plan.value().unanswered == Unanswered::kReset) {
        reset(stream);
        co_return;
      }

      if (plan.value().hold) {
        const auto executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(executor);
        timer->expires_after(kHoldLimit);
        const auto id = recorder_.begin_hold(executor, timer);
        const HoldEnd end = co_await hold_while_client_stays(stream, timer);
        recorder_.end_hold(id);
        if (end == HoldEnd::kExpired) {
          KLOG("connection %d: no release within 120 s, answering anyway", serial);
        }
        if (end == HoldEnd::kAbandoned) {
          recorder_.count_abandoned();
          KLOG("connection %d: the client closed the connection while held", serial);
          drop(stream);
          co_return;
        }
      }
      if (plan.value().header_delay.count() > 0) co_await pause_for(plan.value().header_delay);

      After after = After::kKeep;
      if (!plan.value().chunked) {
        co_await write_plain(stream, plan.value().status, plan.value().plain_body, keep_alive,
                             "sim-" + plan.value().request_id);
        after = keep_alive ? After::kKeep : After::kClose;
      } else {
        try {
          after = co_await write_stream(stream, plan.value(), keep_alive);
        } catch (const boost::system::system_error&) {
          // Only a client that closed or reset its end makes a write fail before its limit.
          recorder_.count_abandoned();
          throw;
        }
      }
      if (after == After::kDrop) {
        drop(stream);
        co_return;
      }
      if (after == After::kClose) break;
    }
    lowest(stream).expires_after(kShutdownLimit);
    beast::error_code ignored;
    co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ignored));
  } catch (const std::exception& error) {
    KLOG("connection %d ended: %s", serial, error.what());
  }
}

}  // namespace kestrova::vendor_sim
