// IP address texts as the program compares them: an IPv4 address and its IPv4-mapped IPv6
// form are one address. Pure; any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace kestrova {

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

}  // namespace kestrova
