// An in-memory request and response writer for driving handlers in-process, without a socket.
// The request carries fixed headers and body; the writer records what the handler wrote.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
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
  std::string method_ = "POST";
  std::string target_ = "/v1/audio/speech";
  std::string remote_ = "192.0.2.10:51234";
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  // When set, the body read fails with this error instead.
  std::optional<Error> body_error_;
  int body_reads_ = 0;

  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  std::string_view path() const override {
    return std::string_view(target_).substr(0, target_.find('?'));
  }
  std::string_view raw_query() const override { return {}; }
  std::string_view header(std::string_view name) const override {
    for (const auto& [n, v] : headers_) {
      if (server::equal_ignoring_case(n, name)) return v;
    }
    return {};
  }
  std::string_view remote_address() const override { return remote_; }
  server::Awaitable<Result<std::string>> read_body(std::size_t limit) override {
    ++body_reads_;
    if (body_error_) co_return *body_error_;
    if (body_.size() > limit) {
      co_return make_error("http: request body too large", ErrorKind::too_large);
    }
    co_return body_;
  }
};

class FakeWriter final : public server::ResponseWriter {
 public:
  server::Headers headers_;
  std::optional<int> status_;
  std::string body_;

  server::Headers& header() override { return headers_; }
  void write_header(int status) override {
    if (!status_) status_ = status;
  }
  server::Awaitable<Status> write(std::string_view body) override {
    if (!status_) status_ = 200;
    body_.append(body);
    co_return Status{};
  }
  // The piece count of each gathered write, so that a test sees pieces arrive unjoined.
  std::vector<std::size_t> gathered_;
  server::Awaitable<Status> write_gathered(std::span<const std::string_view> pieces) override {
    gathered_.push_back(pieces.size());
    if (!status_) status_ = 200;
    for (const auto piece : pieces) body_.append(piece);
    co_return Status{};
  }
  int status() const { return status_.value_or(200); }
};

// Runs `handler(w, r)` to completion on a private io_context (at most `limit` of real time).
template <class Handler>
void run_handler(Handler&& handler, FakeWriter& w, FakeRequest& r,
                 std::chrono::seconds limit = std::chrono::seconds(10)) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler(w, r), boost::asio::detached);
  io.run_for(limit);
}

}  // namespace kestrova::testing
