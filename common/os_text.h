// Texts that pass between the service and the operating system: the plain decimal numbers
// that a service manager writes into the environment, and errno's message. Pure; any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrova {

// Plain decimal digits only, the whole text: a service manager writes nothing else, so a sign,
// a space or a suffix means the text was not written by one.
inline std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

// errno's message; std::strerror may share one buffer between threads.
inline std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace kestrova
