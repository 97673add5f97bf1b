// An in-memory request and response writer for tests and fuzz targets that drive handlers, the
// router or the reply helpers without a connection, and a way to run such a coroutine to its
// end. The request carries fixed headers and body; the writer records the reply.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_types.h"

namespace kestrova::testing {

class FakeRequest final : public server::Request {
 public:
  std::string method_text = "GET";
  std::string target_text = "/";
  std::string path_text = "/";
  std::string query_text;
  std::vector<std::pair<std::string, std::string>> headers;  // as the connection hands them
  std::string remote = "127.0.0.1:40000";
  std::string body;
  std::optional<Error> body_error;  // when set, the body read fails with it

  std::string_view method() const override { return method_text; }
  std::string_view target() const override { return target_text; }
  std::string_view path() const override { return path_text; }
  std::string_view raw_query() const override { return query_text; }
  std::string_view header(std::string_view name) const override {
    for (const auto& [n, v] : headers) {
      if (server::equal_ignoring_case(n, name)) return v;
    }
    return {};
  }
  std::string_view remote_address() const override { return remote; }
  using server::Request::read_body;
  server::Awaitable<Result<std::string>> read_body(std::size_t limit,
                                                   MemoryBudget::Charge* charge) override {
    if (body_error) co_return *body_error;
    if (body.size() > limit) {
      co_return make_error("http: request body too large", ErrorKind::too_large);
    }
    if (charge != nullptr && !charge->grow(body.size())) {
      co_return make_error("http: request body over the memory budget", ErrorKind::over_budget);
    }
    co_return body;
  }
};

// Records the reply as the connection would send it: headers fixed at the first write.
class FakeWriter final : public server::ResponseWriter {
 public:
  server::Headers& header() override { return headers_; }
  void write_header(int status) override {
    if (!status_) status_ = status;
  }
  server::Awaitable<Status> write(std::string_view body) override {
    if (!status_) status_ = 200;
    if (!sent_headers_) sent_headers_ = headers_;
    body_ += body;
    co_return Status{};
  }
  // Gathered pieces are recorded unjoined, so that a test sees them arrive as pieces.
  server::Awaitable<Status> write_gathered(std::span<const std::string_view> pieces) override {
    gathered_.push_back(pieces.size());
    if (!status_) status_ = 200;
    if (!sent_headers_) sent_headers_ = headers_;
    for (const auto piece : pieces) body_.append(piece);
    co_return Status{};
  }

  // A writer that streams as a connection to an HTTP/1.1 client does, when `streams` is set:
  // chunks are recorded joined, and whether the last chunk came.
  bool can_stream() const override { return streams && !ended_; }
  server::Awaitable<Status> write_chunk(std::span<const std::string_view> pieces) override {
    if (!can_stream()) co_return make_error("cannot stream");
    if (!status_) status_ = 200;
    if (!sent_headers_) sent_headers_ = headers_;
    ++chunks_;
    for (const auto piece : pieces) body_.append(piece);
    co_return Status{};
  }
  server::Awaitable<Status> end_chunks() override {
    ended_ = true;
    co_return Status{};
  }
  bool streams = false;
  std::size_t chunks() const { return chunks_; }
  bool ended() const { return ended_; }

  int status() const { return status_.value_or(200); }
  const server::Headers& sent_headers() const { return sent_headers_ ? *sent_headers_ : headers_; }
  const std::string& body() const { return body_; }
  // The piece count of each gathered write.
  const std::vector<std::size_t>& gathered() const { return gathered_; }

 private:
  server::Headers headers_;
  std::optional<server::Headers> sent_headers_;
  std::optional<int> status_;
  std::string body_;
  std::vector<std::size_t> gathered_;
  std::size_t chunks_ = 0;
  bool ended_ = false;
};

// Runs `task` on `io` until it ends; the handlers used with these fakes never wait. `io` must
// outlive every thread that hands results to it (a worker pool's), which may still be inside
// that post when the task has ended.
inline void run_to_end(server::Awaitable<void> task, boost::asio::io_context& io) {
  io.restart();
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&done](std::exception_ptr error) {
    if (error) {
      std::fprintf(stderr, "a handler threw\n");
      std::abort();
    }
    done = true;
  });
  io.run();
  if (!done) {
    std::fprintf(stderr, "a handler did not end\n");
    std::abort();
  }
}

// The same on a context of its own, for tasks that reach no other thread.
inline void run_to_end(server::Awaitable<void> task) {
  boost::asio::io_context io;
  run_to_end(std::move(task), io);
}

}  // namespace kestrova::testing
