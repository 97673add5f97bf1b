// What a client address text costs to keep as a rate-limit key. The rule that picks the text
// (client_ip.h) lets a client behind an appending proxy write any text it likes, so a text
// longer than any address is kept as a digest: equal texts still share a window, and a key
// costs a bounded size however long the text was.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::speech {

// The longest address text kept as itself; an IPv6 text with zone or IPv4 tail fits.
inline constexpr std::size_t kMaxKeyText = 64;

using KeyDigest = std::array<unsigned char, 16>;

// The first 16 bytes of the text's SHA-256.
KeyDigest keyDigest(std::string_view text);

// The digest as 32 lowercase hex digits.
std::string keyDigestHex(std::string_view text);

}  // namespace kestrova::speech
