// IP address texts as the program compares them: an IPv4 address and its IPv4-mapped IPv6
// form are one address. Pure; any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

// The address as the host of a URL or an address:port text: IPv6 in square brackets.
std::string host_text(const boost::asio::ip::address& address);

}  // namespace kestrova
