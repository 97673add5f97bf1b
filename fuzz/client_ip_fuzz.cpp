// Fuzz target for the client address: the trusted-proxy setting and the forwarding headers.
// The input's lines are a remote address text, X-Forwarded-For, X-Real-IP, the
// TRUSTED_PROXIES setting and, optionally, raw bytes for a peer address.
// - The setting must read like a plain reading written here: split at commas, Unicode white
//   space trimmed (a byte that is not part of valid UTF-8 is no white space), empty entries
//   dropped, entries that inet_pton does not take dropped, IPv4-mapped IPv6 taken as IPv4.
// - For a peer address made from the raw bytes and printed as the server prints its peers, the
//   client address must follow the rule exactly: the forwarded values only for a trusted peer,
//   in either of the two forms of an IPv4 address.
// - For any remote text, the peer host is the text itself or its host part.
// The white-space rule is also held against the service's own trimming (common/utf8).
#include <arpa/inet.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "config/config.h"
#include "speech/client_ip.h"

namespace {

namespace ip = boost::asio::ip;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "client_ip_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// The code point at the front of `s` and its length; length 0 for a byte that does not start
// a valid, shortest-form sequence.
char32_t decode_front(std::string_view s, std::size_t& length) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  length = 0;
  const unsigned char lead = b(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (lead >= 0xC0 && lead < 0xE0) {
    n = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    n = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    n = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    c = c << 6 | (b(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  length = n;
  return c;
}

bool is_space(char32_t c) {
  static constexpr char32_t kSpaces[] = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t s : kSpaces) {
    if (c == s) return true;
  }
  return c >= 0x2000 && c <= 0x200A;
}

std::string_view reference_trim_strict(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = 0;
    const char32_t c = decode_front(s, n);
    if (n == 0 || !is_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    bool trimmed = false;
    for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
      std::size_t length = 0;
      const char32_t c = decode_front(s.substr(s.size() - n), length);
      if (length == n && is_space(c)) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

// The rule's trimming, which the service's must match (overlong forms such as C0 A0 are no
// white space).
std::string_view reference_trim(std::string_view s) {
  const std::string_view strict = reference_trim_strict(s);
  if (strict != kestrova::utf8::trim_space(s)) fail("white space trimmed differently", s);
  return strict;
}

std::optional<ip::address> reference_address(std::string_view text) {
  const std::string s(text);
  unsigned char bytes[16];
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes, 4);
    return ip::address_v4(b);
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes, 16);
    const ip::address_v6 v6(b);
    if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
    return v6;
  }
  return std::nullopt;
}

std::vector<ip::address> reference_proxies(std::string_view setting) {
  std::vector<ip::address> out;
  while (true) {
    const auto comma = setting.find(',');
    const std::string_view entry = reference_trim(setting.substr(0, comma));
    if (!entry.empty()) {
      if (auto address = reference_address(entry)) out.push_back(*address);
    }
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view input, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const auto end = input.find('\n');
    if (end == std::string_view::npos) break;
    out.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  out.push_back(input);
  while (out.size() < count) out.emplace_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parts = lines(input, 5);
  const std::string_view remote = parts[0];
  const std::string_view forwarded = parts[1];
  const std::string_view real_ip = parts[2];
  const std::string_view setting = parts[3];
  const std::string_view peer_bytes = parts[4];

  const auto trusted = kestrova::config::parseTrustedProxies(setting);
  // Zone suffixes ("fe80::1%eth0") are read by the parser but not by inet_pton.
  if (setting.find('%') == std::string_view::npos && trusted != reference_proxies(setting)) {
    fail("the trusted-proxy setting was read differently", setting);
  }

  // Any remote text: the peer host is the text or its host part.
  const std::string untrusted = kestrova::speech::clientIPFor(remote, forwarded, real_ip, {});
  if (untrusted != remote) {
    const std::string bracketed = "[" + untrusted + "]:";
    const std::string plain = untrusted + ":";
    const bool host_part =
        (remote.rfind(bracketed, 0) == 0 &&
         remote.find(':', bracketed.size()) == std::string_view::npos) ||
        (remote.rfind(plain, 0) == 0 && untrusted.find(':') == std::string::npos &&
         remote.find(':', plain.size()) == std::string_view::npos);
    if (!host_part) fail("the peer host is not the host part of the remote address", remote);
  }

  // A peer as the server prints it.
  if (peer_bytes.size() < 7) return 0;
  const auto flags = static_cast<unsigned char>(peer_bytes[0]);
  const auto port = static_cast<unsigned short>(static_cast<unsigned char>(peer_bytes[1]) << 8 |
                                                static_cast<unsigned char>(peer_bytes[2]));
  ip::address peer;
  if (peer_bytes.size() >= 19 && (flags & 1)) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), peer_bytes.data() + 3, 16);
    peer = ip::address_v6(b);
  } else {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), peer_bytes.data() + 3, 4);
    peer = ip::address_v4(b);
  }
  // The server prints an IPv4-mapped peer as IPv4.
  ip::address printed_peer = peer;
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    printed_peer = ip::make_address_v4(ip::v4_mapped, peer.to_v6());
  }
  const std::string host = printed_peer.to_string();
  const std::string remote_text = printed_peer.is_v6() ? "[" + host + "]:" + std::to_string(port)
                                                       : host + ":" + std::to_string(port);
  std::vector<ip::address> list = trusted;
  const bool trust = flags & 2;
  if (trust) {
    // Listed in either form of an IPv4 address.
    // The list holds what the setting's reader made of the text.
    std::string listed = host;
    if (printed_peer.is_v4() && (flags & 4)) listed = "::ffff:" + host;
    for (const auto& address : kestrova::config::parseTrustedProxies(listed)) {
      list.push_back(address);
    }
  } else {
    std::erase(list, printed_peer);
  }
  std::string expected = host;
  if (trust && !forwarded.empty()) {
    expected = std::string(reference_trim(forwarded.substr(0, forwarded.find(','))));
  } else if (trust && !real_ip.empty()) {
    expected = std::string(real_ip);
  }
  const std::string got = kestrova::speech::clientIPFor(remote_text, forwarded, real_ip, list);
  if (got != expected) fail("a wrong client address", remote_text);
  return 0;
}
