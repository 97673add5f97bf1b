// The two middlewares around every routed request: CORS (outermost; answers preflight
// OPTIONS itself) and the access log (one line per request after its handler returns).
// Both are stateless apart from the next handler; they run on the request's task.
#pragma once

#include <cstdint>

#include "server/http_types.h"

namespace kestrova::server {

Handler corsMiddleware(Handler next);
Handler loggingMiddleware(Handler next);

// The writer the access log hands to the handler: it remembers the last status written.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& wrapped) : wrapped_(wrapped) {}

  Headers& header() override { return wrapped_.header(); }
  void write_header(int code) override {
    statusCode = code;
    wrapped_.write_header(code);
  }
  Awaitable<Status> write(std::string_view body) override {
    body_bytes += body.size();
    return wrapped_.write(body);
  }
  // Passed on as pieces, so that the server's gather write is not lost to a join here.
  Awaitable<Status> write_gathered(std::span<const std::string_view> pieces) override {
    for (const std::string_view piece : pieces) body_bytes += piece.size();
    return wrapped_.write_gathered(pieces);
  }
  bool can_stream() const override { return wrapped_.can_stream(); }
  Awaitable<Status> write_chunk(std::span<const std::string_view> pieces) override {
    for (const std::string_view piece : pieces) body_bytes += piece.size();
    return wrapped_.write_chunk(pieces);
  }
  Awaitable<Status> end_chunks() override { return wrapped_.end_chunks(); }
  bool stream_until_close() override { return wrapped_.stream_until_close(); }

  int statusCode = 200;
  // The reply's body bytes handed to the connection (a chunked body without its framing).
  std::uint64_t body_bytes = 0;

 private:
  ResponseWriter& wrapped_;
};

}  // namespace kestrova::server
