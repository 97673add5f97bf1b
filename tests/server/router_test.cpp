// The router's own replies (301, 404, 405, OPTIONS *) as a client sees them: exact statuses,
// bodies and headers, no CORS headers and no access-log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/tts_server_process.h"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

using RouterReplies = DefaultServerSuite;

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
