// Fuzz target for the server's connection code, end to end: the input's bytes go through a
// connected loopback TCP pair, in pieces whose sizes the input's first byte chooses, into
// serve_connection, whose handler is a router behind a recorder. Some routes read the body (one
// of them then watches the client for a moment, reading what it sends meanwhile),
// others do not. After the client has sent everything it waits until the server is quiet,
// then closes its sending side and reads to the end.
//
// Checked on every input:
// - the handler runs at most once per header section in the input (empty lines counted);
// - each call is for the request that an independent strict reading of the input finds at
//   that place (so never for bytes sent inside a declared body), and a body the handler read
//   is that request's body, as far as the strict reading is sure of the framing;
// - every reply is well framed: status line, header lines without stray CR or LF, exactly one
//   Content-Length, a Date, and that many body bytes (none for HEAD); every handler call has
//   exactly one reply, in order; nothing follows a reply that says "Connection: close";
// - when the server closes first, its last reply says "Connection: close";
// - a request whose last transfer coding is not chunked reaches no handler.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/logger.h"
#include "server/connection.h"
#include "server/replies.h"
#include "server/router.h"
#include "server/target.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using kestrova::server::Awaitable;
using kestrova::server::Request;
using kestrova::server::ResponseWriter;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_connection_fuzz: %s\n", what);
  std::abort();
}

constexpr std::size_t kBodyLimit = 2048;

// ---------------------------------------------------------------------------------------------
// What the handler saw.

struct Call {
  std::string method;
  std::string target;
  bool body_read = false;  // the route read the body and the read succeeded
  std::string body;
};

std::vector<Call> calls;

// Reads the body and records it; on failure answers 413 or 400 and gives false.
Awaitable<bool> record_body(ResponseWriter& w, Request& r) {
  auto body = co_await r.read_body(kBodyLimit);
  if (!body.ok()) {
    const bool too_large = body.error().message.find("too large") != std::string::npos;
    co_await kestrova::server::plain_text_error(w, body.error().message, too_large ? 413 : 400);
    co_return false;
  }
  calls.back().body_read = true;
  calls.back().body = body.value();
  co_return true;
}

Awaitable<void> read_body_route(ResponseWriter& w, Request& r) {
  const bool read = co_await record_body(w, r);  // not inside the condition: see pieces_route
  if (!read) co_return;
  (void)co_await w.write("got " + std::to_string(calls.back().body.size()) + "\n");
}

// Reads the body, then watches the client for a moment, as the speech handler does while it
// synthesises: bytes that arrive meanwhile must stay the next request's.
Awaitable<void> watched_route(ResponseWriter& w, Request& r) {
  const bool read = co_await record_body(w, r);  // not inside the condition: see pieces_route
  if (!read) co_return;
  bool gone = false;
  kestrova::server::ClientWatch watch = r.watch_client([&gone] { gone = true; });
  asio::steady_timer pause(co_await asio::this_coro::executor);
  pause.expires_after(std::chrono::milliseconds(2));
  error_code ignored;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  watch.end();
  (void)co_await w.write(gone ? "gone\n" : "stayed\n");
}

// A refusal before the body is read, as the key check does.
Awaitable<void> refuse_route(ResponseWriter& w, Request&) {
  co_await kestrova::server::json_error(w, 401, "Invalid API key provided.",
                                        "invalid_request_error", "invalid_api_key");
}

Awaitable<void> ignore_route(ResponseWriter& w, Request&) {
  (void)co_await w.write("ok\n");
}

// A declared length written in pieces.
Awaitable<void> pieces_route(ResponseWriter& w, Request&) {
  w.header().set("Content-Length", "10");
  // Not co_await inside the condition: GCC 12 miscompiles that into a trap.
  const kestrova::Status first = co_await w.write("hello");
  if (first.ok()) (void)co_await w.write("world");
}

const kestrova::server::Router& router() {
  static const kestrova::server::Router instance = [] {
    kestrova::server::Router r;
    r.handle("/body", {"POST", "PUT", "GET"}, read_body_route);
    r.handle("/refuse", {"POST", "GET"}, refuse_route);
    r.handle("/watched", {"POST"}, watched_route);
    r.handle("/ignore", {"GET", "POST", "HEAD", "PUT", "OPTIONS"}, ignore_route);
    r.handle("/pieces", {"GET"}, pieces_route);
    return r;
  }();
  return instance;
}

Awaitable<void> recording_handler(ResponseWriter& w, Request& r) {
  Call call;
  call.method = r.method();
  call.target = r.target();
  calls.push_back(std::move(call));
  w.header().set("X-Call", std::to_string(calls.size() - 1));
  co_await router().serve(w, r);
}

// ---------------------------------------------------------------------------------------------
// A strict reading of the input as a sequence of requests (RFC 9112), independent of the
// server's parser. It gives up ("not sure") at anything it does not model, so that only framing
// it is sure of is compared.

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Why a request's body length cannot be known (RFC 9112 section 6.3): such a request must be
// refused with 400, never handed to a handler.
// conflicting: chunked together with a Content-Length, or chunked twice; a server may refuse
// such a request or take it as chunked, but must close the connection after it.
enum class Framing { known, transfer_coding, content_length, conflicting };

// The elements of a comma-separated field value, without surrounding white space.
std::vector<std::string> list_elements(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = value.find(',');
    out.emplace_back(trim_ows(value.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

struct RefRequest {
  std::string method;
  std::string target;
  Framing framing = Framing::known;
  bool body_known = false;  // the framing is known and the whole body is in the input
  std::string body;
};

struct RefReading {
  std::vector<RefRequest> requests;  // every request whose header section is complete
  bool sure = true;                  // false: the reading stopped at something it does not model
};

RefReading read_requests(std::string_view in) {
  RefReading out;
  std::size_t pos = 0;
  const auto unsure = [&out] {
    out.sure = false;
    return out;
  };
  while (pos < in.size()) {
    // Request line.
    std::size_t p = pos;
    RefRequest request;
    while (p < in.size() && is_tchar(static_cast<unsigned char>(in[p]))) ++p;
    if (p == in.size()) return out;  // incomplete
    if (p == pos || in[p] != ' ') return unsure();
    request.method = std::string(in.substr(pos, p - pos));
    const std::size_t target_start = ++p;
    while (p < in.size() && in[p] > 0x20 && in[p] < 0x7F) ++p;
    if (p == in.size()) return out;
    if (p == target_start || in[p] != ' ') return unsure();
    request.target = std::string(in.substr(target_start, p - target_start));
    ++p;
    static constexpr std::string_view kVersion = "HTTP/d.d\r\n";
    for (std::size_t i = 0; i < kVersion.size(); ++i, ++p) {
      if (p == in.size()) return out;
      const char c = in[p];
      if (kVersion[i] == 'd' ? (c < '0' || c > '9') : c != kVersion[i]) return unsure();
    }
    // Header fields.
    int content_lengths = 0;
    int transfer_codings = 0;
    std::vector<std::string> lengths;  // the elements of every Content-Length field
    std::vector<std::string> codings;  // the codings of every Transfer-Encoding field, in order
    bool upgrade = false;
    while (true) {
      if (p == in.size()) return out;
      if (in[p] == '\r') {
        if (p + 1 == in.size()) return out;
        if (in[p + 1] != '\n') return unsure();
        p += 2;
        break;
      }
      const std::size_t name_start = p;
      while (p < in.size() && is_tchar(static_cast<unsigned char>(in[p]))) ++p;
      if (p == in.size()) return out;
      if (p == name_start || in[p] != ':') return unsure();  // also an obs-fold line
      const std::string name = lower(in.substr(name_start, p - name_start));
      const std::size_t value_start = ++p;
      while (p < in.size()) {
        const auto c = static_cast<unsigned char>(in[p]);
        if (c == '\r') break;
        if (c != '\t' && (c < 0x20 || c == 0x7F)) return unsure();
        ++p;
      }
      if (p + 1 >= in.size()) return out;
      if (in[p + 1] != '\n') return unsure();
      const std::string_view value = trim_ows(in.substr(value_start, p - value_start));
      p += 2;
      if (name == "content-length") {
        ++content_lengths;
        for (const auto& element : list_elements(value)) lengths.push_back(element);
      } else if (name == "transfer-encoding") {
        ++transfer_codings;
        for (const auto& element : list_elements(value)) {
          if (!element.empty()) codings.push_back(lower(element));
        }
      } else if (name == "connection") {
        if (lower(value).find("upgrade") != std::string::npos) upgrade = true;
      } else if (name == "upgrade") {
        upgrade = true;
      }
    }
    // The header section is complete: the server may call the handler from here on, before
    // any of the body has arrived.
    out.requests.push_back(request);
    RefRequest& added = out.requests.back();
    bool chunked = false;
    std::uint64_t content_length = 0;
    if (transfer_codings > 0) {
      if (codings.empty() || codings.back() != "chunked") {
        added.framing = Framing::transfer_coding;
        return unsure();
      }
      if (std::count(codings.begin(), codings.end(), "chunked") > 1 || content_lengths > 0) {
        added.framing = Framing::conflicting;
        return unsure();
      }
      chunked = true;
    } else if (content_lengths > 0) {
      // Repeated equal values are one length (RFC 9110 section 8.6); anything else is invalid.
      std::string_view first;
      for (const auto& element : lengths) {
        const auto digits = element.find_first_not_of("0123456789");
        if (element.empty() || digits != std::string::npos) {
          added.framing = Framing::content_length;
          return unsure();
        }
        std::string_view significant(element);
        while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
        if (first.empty())
          first = std::string_view(element).substr(element.size() - significant.size());
        if (significant != first) {
          added.framing = Framing::content_length;
          return unsure();
        }
      }
      if (first.size() > 15) return out;  // far more than any input holds
      for (const char c : first)
        content_length = content_length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (chunked) {
      std::string body;
      while (true) {
        const std::size_t size_start = p;
        std::uint64_t size = 0;
        while (p < in.size() && std::isxdigit(static_cast<unsigned char>(in[p]))) {
          if (p - size_start == 15) return unsure();
          const char c = in[p];
          const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
          size = size * 16 + static_cast<std::uint64_t>(digit);
          ++p;
        }
        if (p == in.size()) return out;
        if (p == size_start || in[p] != '\r') return unsure();  // chunk extensions too
        if (p + 1 == in.size()) return out;
        if (in[p + 1] != '\n') return unsure();
        p += 2;
        if (size == 0) {
          if (p == in.size() || (in[p] == '\r' && p + 1 == in.size())) return out;
          if (in[p] != '\r' || in[p + 1] != '\n') return unsure();  // trailer fields
          p += 2;
          break;
        }
        if (in.size() - p < size + 2) return out;
        body.append(in.substr(p, size));
        p += size;
        if (in[p] != '\r' || in[p + 1] != '\n') return unsure();
        p += 2;
      }
      added.body = std::move(body);
    } else if (content_length > 0) {
      if (in.size() - p < content_length) return out;
      added.body = std::string(in.substr(p, content_length));
      p += content_length;
    }
    added.body_known = true;
    if (upgrade) return unsure();  // what follows may be another protocol
    pos = p;
  }
  return out;
}

// The requests that reach the handler, in order: the server answers OPTIONS * itself.
std::vector<RefRequest> handler_requests(const RefReading& reading) {
  std::vector<RefRequest> out;
  for (const auto& request : reading.requests) {
    if (request.target == "*") continue;
    out.push_back(request);
  }
  return out;
}

std::size_t header_section_ends(std::string_view in) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] != '\n') continue;
    if (in[i + 1] == '\n') {
      ++count;
    } else if (in[i + 1] == '\r' && i + 2 < in.size() && in[i + 2] == '\n') {
      ++count;
    }
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// The replies as a strict client reads them.

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  const std::string* header(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [n, v] : headers) {
      if (n == name) {
        if (found) fail("a reply repeats a header");
        found = &v;
      }
    }
    return found;
  }
};

std::vector<Reply> read_replies(std::string_view in) {
  std::vector<Reply> replies;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const auto line_end = in.find("\r\n", pos);
    if (line_end == std::string_view::npos) fail("a reply is cut off in its status line");
    const std::string_view status_line = in.substr(pos, line_end - pos);
    if (status_line.size() < 13 || status_line.substr(0, 9) != "HTTP/1.1 " ||
        status_line[12] != ' ') {
      fail("a reply has a malformed status line");
    }
    Reply reply;
    for (std::size_t i = 9; i < 12; ++i) {
      if (status_line[i] < '0' || status_line[i] > '9') fail("a status that is not 3 digits");
      reply.status = reply.status * 10 + (status_line[i] - '0');
    }
    if (status_line.find_first_of("\r\n") != std::string_view::npos) fail("stray CR or LF");
    pos = line_end + 2;
    while (true) {
      const auto end = in.find("\r\n", pos);
      if (end == std::string_view::npos) fail("a reply is cut off in its headers");
      const std::string_view line = in.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      if (line.find_first_of("\r\n") != std::string_view::npos) fail("a header holds CR or LF");
      const auto colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0) fail("a malformed header line");
      for (const char c : line.substr(0, colon)) {
        if (!is_tchar(static_cast<unsigned char>(c))) fail("a header name is not a token");
      }
      reply.headers.emplace_back(lower(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    if (reply.status >= 100 && reply.status < 200) {
      if (reply.status != 100 || !reply.headers.empty()) fail("an unexpected interim reply");
      replies.push_back(std::move(reply));
      continue;
    }
    const std::string* length = reply.header("content-length");
    if (!length) fail("a reply without Content-Length");
    if (reply.header("transfer-encoding")) fail("a reply with Transfer-Encoding");
    if (!reply.header("date")) fail("a reply without Date");
    if (length->empty() || length->size() > 9) fail("a malformed Content-Length");
    std::size_t n = 0;
    for (const char c : *length) {
      if (c < '0' || c > '9') fail("a malformed Content-Length");
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    // HEAD replies carry the length of the body they leave out.
    bool head = false;
    if (const std::string* call = reply.header("x-call")) {
      const std::size_t index = std::strtoul(call->c_str(), nullptr, 10);
      if (index >= calls.size()) fail("a reply names a call that did not happen");
      head = calls[index].method == "HEAD";
    }
    if (head) n = 0;
    if (in.size() - pos < n) fail("a reply body is shorter than its Content-Length");
    reply.body = std::string(in.substr(pos, n));
    pos += n;
    replies.push_back(std::move(reply));
  }
  return replies;
}

bool says_close(const Reply& reply) {
  const std::string* connection = reply.header("connection");
  return connection && lower(*connection) == "close";
}

// ---------------------------------------------------------------------------------------------
// The connection.

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Set by the log sink when a connection's task ended in an exception.
bool task_failed = false;

struct Harness {
  std::shared_ptr<kestrova::server::HttpServer::State> state;
  std::unique_ptr<tcp::acceptor> acceptor;
  bool trace = false;  // KESTROVA_FUZZ_TRACE=1: print each exchange
};

Harness& harness() {
  static Harness h = [] {
    Harness made;
    made.state = std::make_shared<kestrova::server::HttpServer::State>();
    // Short limits keep a stuck exchange short; a normal iteration, which takes milliseconds
    // even on a loaded machine, never reaches them.
    made.state->settings.read_limit = std::chrono::seconds(3);
    made.state->settings.write_limit = std::chrono::seconds(3);
    made.state->settings.idle_limit = std::chrono::seconds(3);
    made.state->handler = recording_handler;
    made.acceptor = std::make_unique<tcp::acceptor>(
        made.state->io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    made.trace = env_flag("KESTROVA_FUZZ_TRACE");
    kestrova::logger::set_sink([](std::string_view line) {
      if (line.find("connection task failed") != std::string_view::npos) task_failed = true;
    });
    return made;
  }();
  return h;
}

// KESTROVA_FUZZ_TRACE=1: what happened when, on standard error.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
  if (!harness().trace) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  std::fprintf(stderr, "%lld us: ", static_cast<long long>(us.count() % 100'000'000));
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

struct Exchange {
  explicit Exchange(asio::io_context& io) : client(io) {}
  tcp::socket client;
  std::shared_ptr<kestrova::server::ConnectionHandle> handle{};
  std::string received{};
  bool eof = false;  // the server's side ended
  bool server_closed_first = false;
  bool reader_done = false;
  bool writer_done = false;
};

// The session takes its connection out of the server's list when it has closed.
bool server_gone() {
  Harness& h = harness();
  std::lock_guard lock(h.state->connections_mutex);
  return h.state->connections.empty();
}

std::size_t server_pending(Exchange& x) {
  error_code ec;
  const std::size_t n = x.handle->socket.available(ec);
  return ec ? 0 : n;
}

// Bytes the client has written that its kernel has not yet sent.
int client_unsent(Exchange& x) {
  int n = 0;
  if (::ioctl(x.client.native_handle(), SIOCOUTQNSD, &n) != 0) return 0;
  return n;
}

Awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

Awaitable<void> client_writer(Exchange& x, std::vector<std::string_view> pieces) {
  for (const auto piece : pieces) {
    error_code ec;
    co_await asio::async_write(x.client, asio::buffer(piece.data(), piece.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // the server has gone
    // Let the server take this piece before the next one arrives.
    for (int i = 0; i < 32 && (client_unsent(x) > 0 || server_pending(x) > 0); ++i) {
      co_await yield();
    }
  }
  // Wait until nothing moves any more: the server has answered what it could and waits for
  // bytes that will never come, or has closed.
  int quiet = 0;
  auto snapshot = [&x] {
    return std::make_tuple(x.received.size(), server_pending(x), client_unsent(x), x.eof,
                           server_gone());
  };
  auto last = snapshot();
  int quiet_rounds = 0;
  for (int i = 0; i < 4096 && quiet < 32; ++i, ++quiet_rounds) {
    co_await yield();
    const auto now = snapshot();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  x.server_closed_first = x.eof;
  trace("quiet after %d yields, eof %d, server done %d\n", quiet_rounds, x.eof ? 1 : 0,
        server_gone() ? 1 : 0);
  error_code ec;
  x.client.shutdown(tcp::socket::shutdown_send, ec);
  x.writer_done = true;
}

Awaitable<void> client_reader(Exchange& x) {
  char buffer[16 * 1024];
  while (true) {
    error_code ec;
    const std::size_t n = co_await x.client.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    x.received.append(buffer, n);
    trace("read %zu (%s)\n", n, ec.message().c_str());
    if (ec) {
      if (ec != asio::error::eof) fail(("reading the replies: " + ec.message()).c_str());
      break;
    }
  }
  x.eof = true;
  x.reader_done = true;
}

// Piece sizes from the input's first byte: 0 sends everything at once; otherwise the low three
// bits give the largest piece and the rest seeds the sizes. At most 256 pieces.
std::vector<std::string_view> split(std::string_view bytes, std::uint8_t selector) {
  std::vector<std::string_view> pieces;
  if (selector == 0) {
    pieces.push_back(bytes);
    return pieces;
  }
  static constexpr std::size_t kLargest[] = {1, 2, 3, 5, 8, 16, 64, 512};
  const std::size_t largest = kLargest[selector & 7];
  std::uint32_t random =
      0x9E3779B9u ^ (selector * 0x01000193u) ^ static_cast<std::uint32_t>(bytes.size());
  while (!bytes.empty()) {
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    std::size_t n = 1 + random % largest;
    if (pieces.size() == 255 || n > bytes.size()) n = bytes.size();
    pieces.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return pieces;
}

void check(std::string_view input, const Exchange& x) {
  const RefReading reading = read_requests(input);
  const std::vector<RefRequest> expected = handler_requests(reading);

  if (calls.size() > header_section_ends(input)) fail("more handler calls than header sections");
  if (reading.sure && calls.size() > expected.size()) {
    fail("more handler calls than complete requests");
  }
  for (std::size_t i = 0; i < calls.size() && i < expected.size(); ++i) {
    if (calls[i].method != expected[i].method || calls[i].target != expected[i].target) {
      fail("a handler call for bytes that are not the next request (inside a body?)");
    }
    if (expected[i].framing == Framing::content_length) {
      fail("a handler call for a request with an invalid Content-Length");
    }
    if (expected[i].framing == Framing::conflicting && calls.size() > i + 1) {
      fail("another request served after one with conflicting framing");
    }
    if (expected[i].framing == Framing::transfer_coding) {
      fail("a handler call for a request whose last transfer coding is not chunked");
    }
    if (calls[i].body_read) {
      if (!expected[i].body_known) fail("the handler read a body that the input does not hold");
      if (calls[i].body != expected[i].body) fail("the handler read another body");
    }
  }

  const std::vector<Reply> replies = read_replies(x.received);
  std::size_t next_call = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Reply& reply = replies[i];
    if (reply.status < 200) continue;
    if (says_close(reply) && i + 1 != replies.size()) fail("a reply follows Connection: close");
    if (const std::string* call = reply.header("x-call")) {
      if (*call != std::to_string(next_call)) fail("replies out of order with the calls");
      ++next_call;
    }
  }
  if (next_call != calls.size()) fail("a handler call without its reply");

  if (x.server_closed_first) {
    for (auto it = replies.rbegin(); it != replies.rend(); ++it) {
      if (it->status < 200) continue;
      if (!says_close(*it)) fail("the server closed after a reply without Connection: close");
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Harness& h = harness();
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  calls.clear();

  auto& io = h.state->io;
  io.restart();
  Exchange x(io);
  tcp::socket served(io);
  // Through the I/O context, which retries what libFuzzer's timer signal interrupts.
  int pending = 2;
  x.client.async_connect(h.acceptor->local_endpoint(), [&pending](error_code e) {
    if (e) fail(("connect: " + e.message()).c_str());
    --pending;
  });
  h.acceptor->async_accept(served, [&pending](error_code e) {
    if (e) fail(("accept: " + e.message()).c_str());
    --pending;
  });
  io.run_for(std::chrono::seconds(5));
  if (pending != 0) fail("no loopback connection");
  io.restart();
  error_code ec;
  // As the accept loop does; on the client, so that every piece leaves at once.
  served.set_option(tcp::no_delay(true), ec);
  x.client.set_option(tcp::no_delay(true), ec);
  x.handle = std::make_shared<kestrova::server::ConnectionHandle>(asio::make_strand(io),
                                                                  std::move(served));

  kestrova::server::start_session(h.state, x.handle, std::chrono::steady_clock::now());
  asio::co_spawn(io, client_reader(x), asio::detached);
  asio::co_spawn(io, client_writer(x, split(input, data[0])), asio::detached);
  trace("start\n");
  // Within libFuzzer's 10 s for one input, past the limits and the 2 s linger of a close.
  io.run_for(std::chrono::seconds(8));
  trace("end\n");
  if (task_failed) fail("the connection task threw");
  if (!server_gone() || !x.reader_done || !x.writer_done) fail("the exchange did not end");
  x.client.close(ec);

  if (h.trace) {
    std::fprintf(stderr, "calls %zu, server closed first %d, replies:\n%s\n", calls.size(),
                 x.server_closed_first ? 1 : 0, x.received.c_str());
  }
  check(input, x);
  return 0;
}
