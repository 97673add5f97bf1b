// The server-sent events of a speech reply as a client reads them: each "data: JSON" line
// and its blank line, parsed by Boost.JSON, and the audio of the delta events joined.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "backend/base64.h"

namespace kestrova::testing {

struct Event {
  std::string type;
  boost::json::object fields;
};

// The events of an SSE body: each "data: JSON" followed by a blank line.
inline std::vector<Event> events_of(const std::string& body) {
  std::vector<Event> events;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "an event without its blank line: " << body.substr(at, 200);
      break;
    }
    const std::string line = body.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("data: ")) << line.substr(0, 200);
    boost::system::error_code ec;
    auto value = boost::json::parse(line.substr(6), ec);
    EXPECT_FALSE(ec) << line.substr(0, 200);
    if (!ec && value.is_object()) {
      Event event;
      event.fields = value.as_object();
      if (const auto* type = event.fields.if_contains("type"); type && type->is_string()) {
        event.type = std::string(type->as_string());
      }
      events.push_back(std::move(event));
    }
    at = end + 2;
  }
  return events;
}

// The audio of the delta events, decoded and joined in order.
inline std::string delta_audio(const std::vector<Event>& events) {
  std::string audio;
  for (const Event& event : events) {
    if (event.type != "speech.audio.delta") continue;
    const auto decoded = backend::base64Decode(std::string(event.fields.at("audio").as_string()));
    EXPECT_TRUE(decoded.ok());
    if (decoded.ok()) audio += decoded.value();
  }
  return audio;
}

}  // namespace kestrova::testing
