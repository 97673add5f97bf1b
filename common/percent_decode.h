// Percent-decoding (RFC 3986): "%XX" with two hexadecimal digits becomes that byte. Pure; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// nullopt for a "%" not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace kestrova
