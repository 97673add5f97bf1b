#include "backend/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kestrova::backend {

Result<std::string> newUUIDv4() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom never returns a short count for 16 bytes once the pool is ready, but a signal
  // can interrupt the wait for it; a few retries cover that.
  for (int attempt = 0; got < sizeof bytes && attempt < 16; ++attempt) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"uuid: getrandom: " + std::system_category().message(errno)};
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) return Error{"uuid: getrandom returned too few bytes"};
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace kestrova::backend
