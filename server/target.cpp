/*
 * Splits a request target into decoded path and raw query, first dropping an absolute form's
 * scheme and host.
 */
#include "server/target.h"

#include "common/percent_decode.h"
#include "server/http_types.h"

namespace kestrova::server {

std::optional<std::string> decode_path(std::string_view raw) {
  return percent_decode(raw);
}

std::optional<ParsedTarget> parse_target(std::string_view target) {
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() &&
        equal_ignoring_case(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      const auto slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
      break;
    }
  }
  if (rest.data() == target.data() && (rest.empty() || rest.front() != '/')) return std::nullopt;
  ParsedTarget parsed;
  // The split precedes decoding, so "/a%3Fb?c=1" gives path "/a?b" and query "c=1".
  const auto question = rest.find('?');
  std::string_view raw_path = rest.substr(0, question);
  if (question != std::string_view::npos) parsed.raw_query = rest.substr(question + 1);
  auto decoded = decode_path(raw_path);
  if (!decoded) return std::nullopt;
  parsed.path = std::move(*decoded);
  return parsed;
}

}  // namespace kestrova::server
