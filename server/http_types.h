// What a handler sees of one HTTP exchange: the request (method, target, headers, the body on
// demand) and a response writer (headers, status, body). The HTTP server makes one of each per
// request; handlers, middlewares and the router work only through these interfaces, so they
// never see Beast types. Both objects belong to the request's connection task and must not be
// used from another thread or after the handler has returned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/memory_budget.h"
#include "common/result.h"

namespace kestrova::server {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// An ordered header list with case-insensitive names, as handlers see and set it. Names and
// values share one text, so a reply's headers cost two allocations, not two per field.
class Headers {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  // The first value of `name`, or an empty text.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` with one value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The fields in order; a Field is valid until the list next changes.
  std::size_t size() const { return slots_.size(); }
  Field operator[](std::size_t i) const {
    const Slot& slot = slots_[i];
    const std::string_view all = text_;
    return {all.substr(slot.at, slot.name_size), all.substr(slot.at + slot.name_size, slot.value_size)};
  }

 private:
  struct Slot {
    std::size_t at;
    std::size_t name_size;
    std::size_t value_size;
  };
  std::string text_;         // each field's name then its value, in the order added
  std::size_t dead_bytes_ = 0;  // text of removed fields still in text_
  std::vector<Slot> slots_;
};

bool equal_ignoring_case(std::string_view a, std::string_view b);

// A watch of the client's connection (Request::watch_client), ended by end() or on
// destruction. Move-only.
class ClientWatch {
 public:
  ClientWatch() = default;
  explicit ClientWatch(std::function<void()> end) : end_(std::move(end)) {}
  ClientWatch(ClientWatch&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  ClientWatch& operator=(ClientWatch&&) = delete;
  ClientWatch(const ClientWatch&) = delete;
  ~ClientWatch() { end(); }

  void end() {
    if (end_) std::exchange(end_, nullptr)();
  }

 private:
  std::function<void()> end_;
};

class Request {
 public:
  virtual ~Request() = default;

  virtual std::string_view method() const = 0;
  // The target of the request line exactly as the client sent it, query included.
  virtual std::string_view target() const = 0;
  // The decoded path, used for routing.
  virtual std::string_view path() const = 0;
  // The raw query (after "?"), empty when there is none.
  virtual std::string_view raw_query() const = 0;
  // The first value of a header, without surrounding spaces and tabs; empty when absent.
  virtual std::string_view header(std::string_view name) const = 0;
  // The connection peer as host:port, an IPv6 host in square brackets.
  virtual std::string_view remote_address() const = 0;

  // Reads the whole body, transfer coding removed. A body longer than `limit` fails with the
  // kind ErrorKind::too_large (message "http: request body too large"); a read that passes the
  // request's read limit, a client that goes away or a malformed chunked body fail with the
  // kind unspecified. With a `charge`, each piece is charged to it as it arrives; a piece it
  // has no room for fails the read with the kind ErrorKind::over_budget, and the connection
  // closes after the reply. The charge keeps the body's bytes until the caller releases it.
  virtual Awaitable<Result<std::string>> read_body(std::size_t limit,
                                                   MemoryBudget::Charge* charge) = 0;
  Awaitable<Result<std::string>> read_body(std::size_t limit) { return read_body(limit, nullptr); }

  // Watches the connection while the handler waits for something else, such as a synthesis:
  // calls `on_gone` once, on this request's task, when the client closes its end or resets
  // the connection. Bytes it sends meanwhile (a pipelined next request) are kept for the next
  // exchange and do not count as gone. Once a close has been seen the connection closes after
  // the reply. Call it after the body has been read; one watch at a time. This default
  // watches nothing.
  virtual ClientWatch watch_client(std::function<void()> on_gone) {
    (void)on_gone;
    return {};
  }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply headers; changes after the status was written have no effect.
  virtual Headers& header() = 0;
  // Fixes the status; only the first call counts. The status line and headers go out with the
  // first body write, or when the handler returns.
  virtual void write_header(int status) = 0;
  // Sends body bytes, writing status 200 first when no status was written. Without a
  // Content-Length header the first write's size becomes the length, so such a reply is
  // written in one call. Fails when the client has gone or the write limit has passed.
  virtual Awaitable<Status> write(std::string_view body) = 0;
  // As one write() of the pieces joined, in order. A server sends them in one gather write
  // without joining them; this default joins them.
  virtual Awaitable<Status> write_gathered(std::span<const std::string_view> pieces);

  // A reply whose length is not known when its head goes out, sent in chunks (HTTP/1.1
  // chunked transfer coding). Whether this writer can send one: not to an HTTP/1.0 client,
  // which cannot read it, nor to a HEAD request. This default cannot.
  virtual bool can_stream() const { return false; }
  // Sends the pieces as one chunk, the head first (its Content-Length removed) on the first
  // call; empty pieces send nothing. The write limit counts from the write's last progress,
  // not from the reply's start. Fails as write() does, and where it cannot stream.
  virtual Awaitable<Status> write_chunk(std::span<const std::string_view> pieces);
  // Ends a chunked reply with its last chunk. A handler that returns without it leaves the
  // reply cut: the connection closes, so that no client takes it for a whole one.
  virtual Awaitable<Status> end_chunks();
  // For a client that cannot read chunks (HTTP/1.0), before anything is written: makes the
  // reply one whose end is the close of the connection, as HTTP/1.0 allows, and says whether
  // it did. write_chunk() then sends its pieces as they are, the head carrying
  // "Connection: close" and no length, and end_chunks() only marks the reply whole; the
  // connection closes after it. Only a body that tells its own end (server-sent events) may
  // use it: a cut one looks like a whole one. This default cannot.
  virtual bool stream_until_close() { return false; }
};

using Handler = std::function<Awaitable<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;

}  // namespace kestrova::server
