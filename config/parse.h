// The small text parsers the settings share: on/off switches, bounded integers and address
// lists. Pure; any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrova::config {

// An on/off setting: 1, true, on or yes; 0, false, off or no; nullopt for anything else.
std::optional<bool> parseSwitch(std::string_view text);

// A whole decimal number from `low` to `high` that is the whole text (digits after an
// optional '-'; no '+', no white space); nullopt for anything else.
std::optional<int> parseIntegerIn(std::string_view text, int low, int high);

// IP addresses separated by commas, white space around each removed; empty entries and
// entries that are not addresses are dropped (they match no peer).
std::vector<boost::asio::ip::address> parseTrustedProxies(std::string_view setting);

}  // namespace kestrova::config
