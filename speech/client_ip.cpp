/*
 * Picks the address text that stands for a request's client. The peer's host is cut from the
 * connection address and looked up among the trusted peers; only on a match do the forwarding
 * headers count, X-Forwarded-For before X-Real-IP. Otherwise the peer's own host is the answer.
 */
#include "speech/client_ip.h"

#include <algorithm>

#include "common/ip_address.h"
#include "common/utf8.h"

namespace kestrova::speech {

namespace {

// The host of "host:port" with the brackets of an IPv6 host removed; the whole text when it
// cannot be split that way.
std::string_view peer_host(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    // Exactly one colon must follow the bracket: "[::1]:8080" gives "::1".
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':' &&
        remote.find(':', close + 2) == std::string_view::npos) {
      return remote.substr(1, close - 1);
    }
    return remote;
  }
  const auto colon = remote.rfind(':');
  // Several colons without brackets mean a bare IPv6 address, whose last group must not be taken
  // for a port.
  if (colon == std::string_view::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

}  // namespace

std::string clientIPFor(std::string_view remote_address, std::string_view forwarded_for,
                        std::string_view real_ip,
                        const std::vector<boost::asio::ip::address>& trusted) {
  const std::string_view host = peer_host(remote_address);
  const auto peer = parse_ip_address(host);
  // Compared as parsed addresses, not as text; a host that does not parse is never trusted.
  const bool is_trusted = peer && std::find(trusted.begin(), trusted.end(), *peer) != trusted.end();
  if (is_trusted) {
    if (!forwarded_for.empty()) {
      // The first list entry, or the whole header when it has no comma. It is not parsed, so the
      // result need not be an address.
      return std::string(utf8::trim_space(forwarded_for.substr(0, forwarded_for.find(','))));
    }
    if (!real_ip.empty()) return std::string(real_ip);
  }
  return std::string(host);
}

std::string getClientIP(const server::Request& request,
                        const std::vector<boost::asio::ip::address>& trusted) {
  return clientIPFor(request.remote_address(), request.header("X-Forwarded-For"),
                     request.header("X-Real-IP"), trusted);
}

}  // namespace kestrova::speech
