// The client address of a request, the key of the rate limit: the connection peer, or the
// address a trusted proxy forwarded. Pure; safe from any request task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "server/http_types.h"

namespace kestrova::speech {

// `trusted`: the peers whose forwarding headers count (see config::parseTrustedProxies).
std::string getClientIP(const server::Request& request,
                        const std::vector<boost::asio::ip::address>& trusted);

// The same rule for given parts, for tests.
std::string clientIPFor(std::string_view remote_address, std::string_view forwarded_for,
                        std::string_view real_ip,
                        const std::vector<boost::asio::ip::address>& trusted);

}  // namespace kestrova::speech
