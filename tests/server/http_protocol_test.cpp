// HTTP/1.1 behaviour of the server on raw connections, on a whole service in the test
// process: keep-alive and pipelining, framing of replies, malformed and oversized requests,
// Host rules, 100-continue, and the read, write and idle limits (with the short limits).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/tts_server_process.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

using HttpProtocol = InProcessDefaultSuite;

TEST_F(HttpProtocol, KeepAliveServesRequestsOneAfterAnotherIncludingPipelined) {
  RawConnection c(server_->port());
  const std::string get = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(c.send(get));
  auto first = c.read_reply(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  ASSERT_TRUE(c.send(get + "GET //health HTTP/1.1\r\nHost: x\r\n\r\n" + get));
  for (const int status : {404, 301, 404}) {
    auto reply = c.read_reply(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_FALSE(reply->has_header("Connection"));
  }
}

TEST_F(HttpProtocol, RepliesCarryLengthAndDate) {
  const auto reply = http_request(server_->port(), "GET", "/nowhere");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(reply.header("Content-Length").value_or(""), "19");
  EXPECT_TRUE(reply.has_header("Date"));
}

struct BadRequestCase {
  const char* name;
  std::string request;
  int status;  // 0: closed without a reply
};

TEST_F(HttpProtocol, MalformedRequestsAreRefusedAndClosed) {
  const std::vector<BadRequestCase> cases = {
      {"GarbageLine", "HELLO\r\n\r\n", 400},
      {"NoHostOnHttp11", "GET /health HTTP/1.1\r\n\r\n", 400},
      {"TwoHosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"BadPercentEscape", "GET /he%zzlth HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"BadContentLength", "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",
       400},
      {"HeadersTooLarge",
       "GET /health HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"StarWithGet", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      // A body of no findable length: served as empty, its bytes would be the next request.
      {"LastCodingNotChunked",
       "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /health HTTP/1.1\r\nHost: a\r\n\r\n",
       400},
      {"ChunkedThenAnotherCoding",
       "POST /v1/audio/speech HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: identity\r\n\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: a\r\n\r\n",
       400},
      // Transfer-Encoding in HTTP/1.0 is not framing to trust: answered, then closed, so the
      // pipelined request after it is never served.
      {"Http10WithTransferEncoding",
       "POST /nowhere HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /health HTTP/1.1\r\nHost: a\r\n\r\n",
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.send(c.request));
    auto reply = conn.read_reply(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("Connection").value_or(""), "close");
    EXPECT_TRUE(conn.wait_closed(5s));
  }
}

TEST_F(HttpProtocol, Http10WithoutHostIsServedAndClosed) {
  RawConnection c(server_->port());
  ASSERT_TRUE(c.send("GET /nowhere HTTP/1.0\r\n\r\n"));
  auto reply = c.read_reply(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_TRUE(c.wait_closed(5s));
}

TEST_F(HttpProtocol, HeadGetsHeadersWithoutBody) {
  RawConnection c(server_->port());
  ASSERT_TRUE(
      c.send("HEAD /nowhere HTTP/1.1\r\nHost: a\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto head = c.read_reply(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->body, "");
  auto get = c.read_reply(5s);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "404 page not found\n");
}

TEST_F(HttpProtocol, ShortUnreadBodyIsDrainedAndTheConnectionKept) {
  RawConnection c(server_->port());
  ASSERT_TRUE(
      c.send("POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
             "GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto reply = c.read_reply(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
  }
}

TEST(HttpLimits, HeadersNotCompleteWithinTheReadLimitCloseWithoutReply) {
  InProcessService server(0, short_limits(base_environment()));
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: a\r\n"));  // never finished
  std::string received;
  EXPECT_TRUE(c.wait_closed(6s, &received));
  EXPECT_EQ(received, "");
}

TEST(HttpLimits, SilentNewConnectionIsClosedAtTheReadLimit) {
  InProcessService server(0, short_limits(base_environment()));
  RawConnection c(server.port());
  const auto start = std::chrono::steady_clock::now();
  std::string received;
  EXPECT_TRUE(c.wait_closed(6s, &received));
  EXPECT_EQ(received, "");
  // The short-limit build reads for 1.5 s; the idle limit (2 s) does not apply before the first
  // request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(HttpLimits, IdleKeptAliveConnectionIsClosed) {
  InProcessService server(0, short_limits(base_environment()));
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c.read_reply(5s));
  std::string received;
  EXPECT_TRUE(c.wait_closed(8s, &received));
  EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace kestrova::testing
