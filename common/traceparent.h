// The W3C Trace Context `traceparent` header of an inbound request: version 00, a trace id of
// 32 lower-case hex digits and a parent id of 16, neither all zeros, and 2 hex digits of
// flags, joined by dashes. Anything else is no trace context, and is ignored. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

struct TraceParent {
  std::string traceId;   // 32 lower-case hex digits
  std::string parentId;  // 16 lower-case hex digits
  unsigned flags = 0;    // bit 0: sampled
};

std::optional<TraceParent> parse_traceparent(std::string_view header);

}  // namespace kestrova
