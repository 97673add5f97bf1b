// The chunk framing of streamed replies, read back by Beast's parser (the decoder of a real
// HTTP client): every size, one digit and several, gives back the bytes that were framed.
#include "server/chunk_framing.h"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <vector>

namespace kestrova::server {
namespace {

namespace http = boost::beast::http;

// The reply of the framed `pieces`, and what Beast reads of it (nullopt when it cannot).
std::optional<std::string> parsed_body(const std::vector<std::string>& pieces) {
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& piece : pieces) {
    reply += chunk_size_line(piece.size());
    reply += piece;
    reply += kChunkEnd;
  }
  reply += kLastChunk;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < reply.size() && !parser.is_done()) {
    const std::size_t n = parser.put(boost::asio::buffer(reply.data() + used, reply.size() - used), ec);
    if (ec && ec != http::error::need_more) return std::nullopt;
    if (n == 0) break;
    used += n;
  }
  if (!parser.is_done() || used != reply.size()) return std::nullopt;
  return parser.get().body();
}

TEST(ChunkFraming, SizesAreLowerCaseHexadecimalLines) {
  const struct {
    std::size_t size;
    const char* line;
  } cases[] = {{1, "1\r\n"}, {15, "f\r\n"}, {16, "10\r\n"}, {255, "ff\r\n"}, {65539, "10003\r\n"},
               {0x1234abcdULL, "1234abcd\r\n"}, {SIZE_MAX, "ffffffffffffffff\r\n"}};
  for (const auto& c : cases) EXPECT_EQ(chunk_size_line(c.size), c.line) << c.size;
}

TEST(ChunkFraming, AClientReadsBackExactlyTheFramedBytes) {
  const std::vector<std::vector<std::string>> replies = {
      {"a"},
      {std::string(15, 'x'), std::string(16, 'y'), std::string(17, '\r')},
      {std::string(4096, '\n'), "data: {}\n\n", std::string(65539, '\0')},
  };
  for (const auto& pieces : replies) {
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    const auto body = parsed_body(pieces);
    ASSERT_TRUE(body) << pieces.size() << " pieces";
    EXPECT_EQ(*body, joined);
  }
}

}  // namespace
}  // namespace kestrova::server
