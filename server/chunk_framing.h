// The framing of HTTP/1.1 chunked transfer coding (RFC 9112 7.1) for replies the server
// streams: a size line before each chunk's data, a line end after it, and the last chunk.
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::server {

// The line that opens a chunk of `size` bytes: its size in hexadecimal, then CRLF. A size of
// zero is the last chunk's, which a caller must send only through kLastChunk.
std::string chunk_size_line(std::size_t size);

// What follows a chunk's data.
inline constexpr std::string_view kChunkEnd = "\r\n";
// The last chunk, with no trailer fields.
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace kestrova::server
