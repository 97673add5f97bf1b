#include "common/ip_address.h"

#include <string>

namespace kestrova {

std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string host_text(const boost::asio::ip::address& address) {
  if (!address.is_v6()) return address.to_string();
  // Appended, not built with operator+: GCC 12 at -O3 warns falsely (-Wrestrict) about that.
  std::string text = "[";
  text += address.to_string();
  text += ']';
  return text;
}

}  // namespace kestrova
