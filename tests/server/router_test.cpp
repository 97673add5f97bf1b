// The router's own replies (301, 404, 405, OPTIONS *) as a client sees them: exact statuses,
// bodies and headers, no CORS headers and no access-log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/in_process_service.h"
#include "tests/support/tts_server_process.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

using RouterReplies = InProcessDefaultSuite;

struct RouterCase {
  std::string method;
  std::string target;
  int status;
  std::string location;  // empty: no Location header expected
  std::string body;
};

TEST_F(RouterReplies, AnswerUnroutedRequestsThemselves) {
  const std::vector<RouterCase> cases = {
      {"GET", "//health", 301, "/health", ""},
      {"GET", "/x/../health", 301, "/health", ""},
      {"POST", "/./v1//audio/speech", 301, "/v1/audio/speech", ""},
      {"GET", "//health?x=1&y=2", 301, "/health?x=1&y=2", ""},
      {"GET", "/a/b/..", 301, "/a", ""},
      {"GET", "/health/", 404, "", "404 page not found\n"},
      {"GET", "/nowhere", 404, "", "404 page not found\n"},
      {"GET", "/Health", 404, "", "404 page not found\n"},
      {"GET", "/v1/audio/speech", 405, "", ""},
      {"HEAD", "/health", 405, "", ""},
      {"POST", "/", 405, "", ""},
      {"OPTIONS", "/health", 405, "", ""},
      {"get", "/health", 405, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto reply = http_request(server_->port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("Location").value_or(""), c.location);
    EXPECT_FALSE(reply.has_header("Access-Control-Allow-Origin"));
    if (c.status == 404) {
      EXPECT_EQ(reply.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.header("X-Content-Type-Options").value_or(""), "nosniff");
    }
    if (c.status == 405) {
      EXPECT_FALSE(reply.has_header("Allow"));
    }
  }
  // None of these reached a route, so none left an access-log line.
  EXPECT_EQ(server_->log().find("/nowhere"), std::string::npos);
  EXPECT_EQ(server_->log().find("//health"), std::string::npos);
}

// The redirect's Location comes from the decoded path, so whatever escapes decode to must be
// encoded again: a browser reads "/\host" as "//host", another site, and raw control bytes
// have no place in a header.
TEST_F(RouterReplies, RedirectLocationIsEncodedAndStaysOnThisHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"//%5Cevil.example", "/%5Cevil.example"},
      {"//%5C%5Cevil.example/", "/%5C%5Cevil.example/"},
      {"/%2F%2Fevil.example/.", "/evil.example"},
      {"/a/..//%2F/evil.example", "/evil.example"},
      {"//x%00y", "/x%00y"},
      {"//x%1by", "/x%1By"},
      {"//x%7fy", "/x%7Fy"},
      {"//a%0d%0aSet-Cookie:%20x=1", "/a%0D%0ASet-Cookie:%20x=1"},
      {"//a%09b", "/a%09b"},
      {"//caf%C3%A9", "/caf%C3%A9"},
      {"//100%25", "/100%25"},
      {"//a%22b%3Cc%3E", "/a%22b%3Cc%3E"},
      // Path characters other than letters come back as they are.
      {"//x;y=1,z!$&'()*+@:-._~", "/x;y=1,z!$&'()*+@:-._~"},
      {"//health?q=a%20b&r=/?", "/health?q=a%20b&r=/?"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    const auto reply = http_request(server_->port(), "GET", target);
    EXPECT_EQ(reply.status, 301);
    const std::string got = reply.header("Location").value_or("");
    EXPECT_EQ(got, location);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], '/');
    EXPECT_NE(got.substr(0, 2), "//");
    for (const char ch : got) {
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte > 0x20 && byte < 0x7f && byte != '\\') << "byte " << int{byte};
    }
  }
}

TEST_F(RouterReplies, OptionsStarIsAnsweredByTheServer) {
  const auto reply = http_request(server_->port(), "OPTIONS", "*");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("Content-Length").value_or(""), "0");
  EXPECT_FALSE(reply.has_header("Access-Control-Allow-Origin"));
}

TEST_F(RouterReplies, HealthWithQueryIsRouted) {
  const auto reply = http_request(server_->port(), "GET", "/health?x=1");
  EXPECT_EQ(reply.status, 503);  // this server has no backend configuration
  EXPECT_EQ(reply.header("Content-Type").value_or(""), "application/json");
  EXPECT_TRUE(server_->wait_log("GET /health?x=1 127.0.0.1:"));
}

}  // namespace
}  // namespace kestrova::testing
