// Reads one JSON document whole into a json::Value tree (json_writer.h), for a value the service
// passes on without knowing its shape, such as an operator's options for the vendor. Object keys
// come out in byte order (std::map), a repeated key keeps its last value; an integer literal
// within the signed 64-bit range stays an integer, every other number becomes a double (one
// beyond the largest double is an error); strings are read as the JSON reader reads them
// (invalid UTF-8 and lone surrogates as U+FFFD). Nesting deeper than kMaxTreeDepth is an error.
// The error's message names the byte offset of the fault. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "common/json_writer.h"
#include "common/result.h"

namespace kestrova::json {

inline constexpr int kMaxTreeDepth = 64;

Result<Value> parse_tree(std::string_view document);

}  // namespace kestrova::json
