// Fuzz target for the chunk framing of streamed replies. The input is cut into pieces (each
// piece's length is taken from one input byte, times a power of two from the next, so that
// sizes of one to several hexadecimal digits occur), framed as a chunked reply, and read back
// by Beast's response parser: it must accept the reply whole and give back exactly the bytes.
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/chunk_framing.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string joined;
  // Each pass consumes at least two bytes of the input or ends.
  while (input.size() >= 2) {
    const std::size_t want = (static_cast<std::uint8_t>(input[0]) + 1u)
                             << (static_cast<std::uint8_t>(input[1]) % 9);
    input.remove_prefix(2);
    const std::string_view piece = input.substr(0, want);
    input.remove_prefix(piece.size());
    if (piece.empty()) break;
    reply += kestrova::server::chunk_size_line(piece.size());
    reply += piece;
    reply += kestrova::server::kChunkEnd;
    joined += piece;
  }
  reply += kestrova::server::kLastChunk;

  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < reply.size() && !parser.is_done()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(reply.data() + used, reply.size() - used), ec);
    if (ec && ec != http::error::need_more) {
      std::fprintf(stderr, "chunk_framing_fuzz: the parser refused the reply: %s\n",
                   ec.message().c_str());
      std::abort();
    }
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done() || used != reply.size() || parser.get().body() != joined) {
    std::fprintf(stderr, "chunk_framing_fuzz: the reply read back differs\n");
    std::abort();
  }
  return 0;
}
