/*
 * Builds the size line backwards from the end of a stack buffer, lowest digit first, so 26 yields
 * "1a" and CRLF without reversing.
 */
#include "server/chunk_framing.h"

namespace kestrova::server {

std::string chunk_size_line(std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[2 * sizeof(std::size_t) + 2];
  std::size_t at = sizeof text;
  text[--at] = '\n';
  text[--at] = '\r';
  do {
    text[--at] = kDigits[size & 0xf];
    size >>= 4;
  } while (size != 0);
  return std::string(text + at, sizeof text - at);
}

}  // namespace kestrova::server
