// The request target as the connection reads it: the origin form ("/path?query") or the
// absolute form ("http://host/path?query"), split into the percent-decoded path that routing
// uses and the raw query. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova::server {

struct ParsedTarget {
  std::string path;
  std::string_view raw_query;
};

// Percent-decodes a path; nullopt for a malformed escape.
std::optional<std::string> decode_path(std::string_view raw);

// Origin form and absolute form; nullopt for any other form or a malformed escape. The raw
// query is a view into `target`.
std::optional<ParsedTarget> parse_target(std::string_view target);

}  // namespace kestrova::server
