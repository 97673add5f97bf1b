#include "server/target.h"

#include "server/http_types.h"

namespace kestrova::server {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decode_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex_value(raw[i + 1]);
    const int lo = hex_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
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
  const auto question = rest.find('?');
  std::string_view raw_path = rest.substr(0, question);
  if (question != std::string_view::npos) parsed.raw_query = rest.substr(question + 1);
  auto decoded = decode_path(raw_path);
  if (!decoded) return std::nullopt;
  parsed.path = std::move(*decoded);
  return parsed;
}

}  // namespace kestrova::server
