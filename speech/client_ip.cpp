#include "speech/client_ip.h"

#include <algorithm>

#include "server/config.h"

namespace kestrova::speech {

std::vector<boost::asio::ip::address> trustedProxies;

namespace {

// The host of "host:port" with the brackets of an IPv6 host removed; the whole text when it
// cannot be split that way.
std::string_view peer_host(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    const auto close = remote.find(']');
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':' &&
        remote.find(':', close + 2) == std::string_view::npos) {
      return remote.substr(1, close - 1);
    }
    return remote;
  }
  const auto colon = remote.rfind(':');
  if (colon == std::string_view::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

std::optional<boost::asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // An IPv4 address and its IPv4-mapped IPv6 form are the same peer.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

std::vector<boost::asio::ip::address> parseTrustedProxies(std::string_view setting) {
  std::vector<boost::asio::ip::address> out;
  std::size_t start = 0;
  while (start <= setting.size()) {
    const auto comma = setting.find(',', start);
    const auto end = comma == std::string_view::npos ? setting.size() : comma;
    const auto entry = server::trim_unicode_space(setting.substr(start, end - start));
    if (!entry.empty()) {
      if (auto address = parse_ip(entry)) out.push_back(*address);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void initTrustedProxies() {
  trustedProxies = parseTrustedProxies(server::getenv_text("TRUSTED_PROXIES"));
}

std::string clientIPFor(std::string_view remote_address, std::string_view forwarded_for,
                        std::string_view real_ip,
                        const std::vector<boost::asio::ip::address>& trusted) {
  const std::string_view host = peer_host(remote_address);
  const auto peer = parse_ip(host);
  const bool is_trusted = peer && std::find(trusted.begin(), trusted.end(), *peer) != trusted.end();
  if (is_trusted) {
    if (!forwarded_for.empty()) {
      return std::string(
          server::trim_unicode_space(forwarded_for.substr(0, forwarded_for.find(','))));
    }
    if (!real_ip.empty()) return std::string(real_ip);
  }
  return std::string(host);
}

std::string getClientIP(const server::Request& request) {
  return clientIPFor(request.remote_address(), request.header("X-Forwarded-For"),
                     request.header("X-Real-IP"), trustedProxies);
}

}  // namespace kestrova::speech
