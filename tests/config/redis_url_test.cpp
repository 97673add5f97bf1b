// Redis URLs: the forms an operator writes, what the log may show of them, and errors that
// never repeat a password.
#include "config/redis_url.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::config {
namespace {

TEST(RedisUrl, ParsesTheUsualFormsAndMasksThePassword) {
  struct Case {
    std::string url;
    std::string host, socket, user, password;
    int port, db;
    std::string masked;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", "", "", "", 6380, 0, "redis://127.0.0.1:6380/0"},
      {"redis://cache.internal", "cache.internal", "", "", "", 6379, 0,
       "redis://cache.internal:6379/0"},
      {"redis://:s3cret@10.1.2.3:6379/4", "10.1.2.3", "", "", "s3cret", 6379, 4,
       "redis://:***@10.1.2.3:6379/4"},
      {"redis://app:p%40ss@host:1/2", "host", "", "app", "p@ss", 1, 2, "redis://app:***@host:1/2"},
      {"redis://s3cret@host", "host", "", "", "s3cret", 6379, 0, "redis://:***@host:6379/0"},
      {"redis://[::1]:7000/", "::1", "", "", "", 7000, 0, "redis://[::1]:7000/0"},
      {"unix:///run/redis/redis.sock", "", "/run/redis/redis.sock", "", "", 6379, 0,
       "unix:///run/redis/redis.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parseRedisUrl(c.url);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const RedisEndpoint& e = parsed.value();
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.socketPath, c.socket);
    EXPECT_EQ(e.user, c.user);
    EXPECT_EQ(e.password, c.password);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.db, c.db);
    EXPECT_EQ(e.masked(), c.masked);
  }
}

TEST(RedisUrl, RefusesWhatItCannotUseWithoutRepeatingIt) {
  const std::string secret = "hunter2-Zq9";
  const std::string urls[] = {
      "http://host:6379",
      "redis://:" + secret + "@",
      "redis://:" + secret + "@host:notaport",
      "redis://:" + secret + "@host:0",
      "redis://:" + secret + "@host:65536",
      "redis://:" + secret + "@host:6379/db",
      "redis://:" + secret + "%zz@host",
      "redis://:" + secret + "@host:6379?timeout=1",
      "redis://:" + secret + "@[::1",
      "unix://relative/path",
      "",
  };
  for (const auto& url : urls) {
    auto parsed = parseRedisUrl(url);
    ASSERT_FALSE(parsed.ok()) << url;
    EXPECT_EQ(parsed.error().message.find(secret), std::string::npos) << parsed.error().message;
    EXPECT_EQ(parsed.error().message.rfind("KESTROVA_REDIS_URL is not a valid Redis URL: ", 0), 0u);
  }
}

}  // namespace
}  // namespace kestrova::config
