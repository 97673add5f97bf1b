/*
 * Sends an error reply in a fixed order: headers, then the status, then a body ending in a line
 * feed.
 */
#include "server/replies.h"

#include <string>

#include "common/json_writer.h"

namespace kestrova::server {

Awaitable<void> plain_text_error(ResponseWriter& w, std::string_view message, int status) {
  // A length set earlier for another body would not match this one.
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  // The text is copied into the coroutine's frame, so it stays alive while the write is suspended.
  std::string body(message);
  body += '\n';
  // A client that has gone away cannot be told anything else.
  (void)co_await w.write(body);
}

Awaitable<void> json_error(ResponseWriter& w, int status, std::string_view message,
                           std::string_view type, std::string_view code) {
  w.header().set("Content-Type", "application/json");
  w.write_header(status);
  json::Object error{
      {"code", json::Value(code)}, {"message", json::Value(message)}, {"type", json::Value(type)}};
  std::string body = json::write(json::Object{{"error", json::Value(std::move(error))}});
  body += '\n';
  (void)co_await w.write(body);
}

}  // namespace kestrova::server
