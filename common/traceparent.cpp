#include "common/traceparent.h"

#include <algorithm>

namespace kestrova {

namespace {

// Lower-case only: the recommendation's grammar has no upper-case hex digits.
bool is_trace_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool trace_hex_field(std::string_view text) { return std::all_of(text.begin(), text.end(), is_trace_hex); }

bool trace_all_zeros(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

unsigned trace_hex_digit(char c) { return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10); }

}  // namespace

std::optional<TraceParent> parse_traceparent(std::string_view header) {
  // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2 characters.
  // Version 00 has exactly this length; a later version's additions are not taken here.
  if (header.size() != 55 || header[2] != '-' || header[35] != '-' || header[52] != '-') {
    return std::nullopt;
  }
  const std::string_view version = header.substr(0, 2);
  const std::string_view trace = header.substr(3, 32);
  const std::string_view parent = header.substr(36, 16);
  const std::string_view flags = header.substr(53, 2);
  if (version != "00" || !trace_hex_field(trace) || !trace_hex_field(parent) || !trace_hex_field(flags)) {
    return std::nullopt;
  }
  if (trace_all_zeros(trace) || trace_all_zeros(parent)) return std::nullopt;
  return TraceParent{std::string(trace), std::string(parent),
                     trace_hex_digit(flags[0]) * 16 + trace_hex_digit(flags[1])};
}

}  // namespace kestrova
