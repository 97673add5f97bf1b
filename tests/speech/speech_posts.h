// Speech requests for the end-to-end tests of this folder: a body with an input, its request
// head, and one request on a fresh connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/http_client.h"

namespace kestrova::testing {

// {"model":"tts-1","input":INPUT}, with a "padding" member of that text when it is given.
inline std::string speech_body(const std::string& input, const std::string& padding = "") {
  std::string body = R"({"model":"tts-1","input":")" + input + "\"";
  if (!padding.empty()) body += R"(,"padding":")" + padding + "\"";
  return body + "}";
}

inline std::string speech_head(std::size_t length) {
  return "POST /v1/audio/speech HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

inline std::string speech_request_for(const std::string& input) {
  const std::string body = speech_body(input);
  return speech_head(body.size()) + body;
}

// One request with `body` on a fresh connection, and its reply.
inline HttpReply post_speech_body(int port, const std::string& body) {
  RawConnection c(port);
  EXPECT_TRUE(c.send(speech_head(body.size()) + body));
  auto reply = c.read_reply(std::chrono::seconds(30));
  if (!reply) {
    ADD_FAILURE() << "no reply";
    return {};
  }
  return *reply;
}

}  // namespace kestrova::testing
