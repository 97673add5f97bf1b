// The client address of a request, the key of the rate limit: the connection peer, or the
// address a trusted proxy forwarded. trustedProxies is read once at start-up before the
// server accepts requests; getClientIP is safe from any request task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "server/http_types.h"

namespace kestrova::speech {

extern std::vector<boost::asio::ip::address> trustedProxies;

// Reads TRUSTED_PROXIES: IP addresses separated by commas; entries that are not addresses
// match no peer.
void initTrustedProxies();
std::vector<boost::asio::ip::address> parseTrustedProxies(std::string_view setting);

std::string getClientIP(const server::Request& request);

// The same rule for given parts, for tests.
std::string clientIPFor(std::string_view remote_address, std::string_view forwarded_for,
                        std::string_view real_ip,
                        const std::vector<boost::asio::ip::address>& trusted);

}  // namespace kestrova::speech
