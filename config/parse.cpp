// The shared text parsers of the settings: switches, bounded integers, address lists.
#include "config/parse.h"

#include <charconv>

#include "common/ip_address.h"
#include "common/utf8.h"

namespace kestrova::config {

// The match is exact and case-sensitive: "True", " on" and the empty text all give nullopt, so a
// caller that accepts unset tests for it first.
std::optional<bool> parseSwitch(std::string_view text) {
  if (text == "1" || text == "true" || text == "on" || text == "yes") return true;
  if (text == "0" || text == "false" || text == "off" || text == "no") return false;
  return std::nullopt;
}

std::optional<int> parseIntegerIn(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so comparing end with the text's end
  // refuses "80x". A number too large for int is reported in ec, not clamped.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::vector<boost::asio::ip::address> parseTrustedProxies(std::string_view setting) {
  std::vector<boost::asio::ip::address> out;
  std::size_t start = 0;
  // The <= allows one more pass after a trailing comma, when start equals the size; substr then
  // gives an empty entry, which is dropped.
  while (start <= setting.size()) {
    const auto comma = setting.find(',', start);
    const auto end = comma == std::string_view::npos ? setting.size() : comma;
    const auto entry = utf8::trim_space(setting.substr(start, end - start));
    if (!entry.empty()) {
      if (auto address = parse_ip_address(entry)) out.push_back(*address);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace kestrova::config
