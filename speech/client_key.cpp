#include "speech/client_key.h"

#include <openssl/evp.h>

#include <cstring>

namespace kestrova::speech {

KeyDigest keyDigest(std::string_view text) {
  unsigned char full[EVP_MAX_MD_SIZE] = {};
  unsigned int size = 0;
  KeyDigest digest{};
  // EVP_Digest fails only when out of memory; the all-zero digest then is one shared key, which
  // errs towards limiting, never towards letting a text through unlimited.
  if (EVP_Digest(text.data(), text.size(), full, &size, EVP_sha256(), nullptr) == 1 &&
      size >= digest.size()) {
    std::memcpy(digest.data(), full, digest.size());
  }
  return digest;
}

std::string keyDigestHex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const KeyDigest digest = keyDigest(text);
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace kestrova::speech
