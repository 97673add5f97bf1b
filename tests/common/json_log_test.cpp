// The JSON log lines: their fields and levels, the escaping of any bytes, the cut of a long
// line within PIPE_BUF, the context a scope gives a thread's lines, and the text lines that
// stay as they were whatever fields and scope a line has.
#include <gtest/gtest.h>
#include <limits.h>

#include <boost/json.hpp>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/utf8.h"

namespace kestrova {
namespace {

namespace bj = boost::json;

class JsonLog : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    logger::set_format(logger::Format::json);
  }
  void TearDown() override {
    logger::set_format(logger::Format::text);
    logger::set_sink({});
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The one line logged last, checked for the shape every line has, as an object.
  bj::object last() {
    const auto got = lines();
    EXPECT_FALSE(got.empty());
    if (got.empty()) return {};
    const std::string& line = got.back();
    EXPECT_LE(line.size(), std::size_t{PIPE_BUF});
    EXPECT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    bj::error_code ec;
    bj::value v = bj::parse(line, ec);
    EXPECT_FALSE(ec) << line;
    if (ec || !v.is_object()) return {};
    bj::object o = v.as_object();
    static const std::regex time(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$)");
    EXPECT_TRUE(std::regex_match(std::string(o["timestamp"].as_string()), time)) << line;
    EXPECT_TRUE(o["attributes"].as_object().contains("code.file.path")) << line;
    EXPECT_TRUE(o["attributes"].as_object().contains("code.line.number")) << line;
    return o;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(JsonLog, BodiesLevelsAndEscapes) {
  struct Case {
    std::string message;
    std::string body;  // as the JSON text reads back
    std::string level;
    std::int64_t number;
  };
  const Case cases[] = {
      {"Server exited gracefully", "Server exited gracefully", "info", 9},
      {"ends with a line feed\n", "ends with a line feed", "info", 9},
      {"two\nlines\tand \"quotes\" \\ \x01", "two\nlines\tand \"quotes\" \\ \x01", "info", 9},
      {"警告: 已超过IP速率限制，拒绝请求 - 客户端IP: 127.0.0.1",
       "警告: 已超过IP速率限制，拒绝请求 - 客户端IP: 127.0.0.1", "warn", 13},
      {"警告: 配置初始化失败: x", "警告: 配置初始化失败: x", "warn", 13},
      {"http post fail: timeout", "http post fail: timeout", "error", 17},
      {"TTS service error: status=500, body=x", "TTS service error: status=500, body=x", "error",
       17},
      {"http: panic serving 1.2.3.4: what", "http: panic serving 1.2.3.4: what", "error", 17},
      // A failure word after the first colon is the detail, not the kind of the line.
      {"Received sentence info (sequence 1): error failed", "Received sentence info (sequence 1): error failed",
       "info", 9},
      // Bytes that are not UTF-8 (a stray continuation, a cut sequence, an overlong form).
      {"a\x80z \xE4\xB8 \xC0\xAF", "a\xEF\xBF\xBDz \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD",
       "info", 9},
      {std::string("nul \0 inside", 12), std::string("nul \0 inside", 12), "info", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    logger::write("/dir/some_file.cpp", 77, c.message);
    bj::object o = last();
    EXPECT_EQ(std::string(o["body"].as_string()), c.body);
    EXPECT_EQ(std::string(o["severity_text"].as_string()), c.level);
    EXPECT_EQ(o["severity_number"].as_int64(), c.number);
    EXPECT_EQ(o["attributes"].as_object()["code.file.path"].as_string(), "some_file.cpp");
    EXPECT_EQ(o["attributes"].as_object()["code.line.number"].as_int64(), 77);
    EXPECT_FALSE(o.contains("trace_id"));
  }
}

TEST_F(JsonLog, FieldsAndTheGivenLevel) {
  logger::write("m.cpp", 3, "GET /x 127.0.0.1:5 200 1ms", logger::Level::info,
                {{"http.request.method", "GET"},
                 {"url.query", ""},
                 {"http.response.status_code", std::int64_t{200}},
                 {"http.server.request.duration", 0.25},
                 {"client.address", "a\xFF"}});
  bj::object o = last();
  const bj::object& a = o["attributes"].as_object();
  EXPECT_EQ(a.at("http.request.method").as_string(), "GET");
  EXPECT_FALSE(a.contains("url.query")) << "an empty text is left out";
  EXPECT_EQ(a.at("http.response.status_code").as_int64(), 200);
  EXPECT_DOUBLE_EQ(a.at("http.server.request.duration").as_double(), 0.25);
  EXPECT_EQ(a.at("client.address").as_string(), "a\xEF\xBF\xBD");
  logger::write("m.cpp", 3, "http post fail: but said to be a warning", logger::Level::warn);
  EXPECT_EQ(last()["severity_text"].as_string(), "warn");
}

// A line longer than PIPE_BUF would reach a shared pipe in pieces: its body is cut before a
// whole character, whatever the escapes cost, and the cut is counted.
TEST_F(JsonLog, LongLinesAreCutWithinPipeBufAndSaySo) {
  const std::string cases[] = {
      std::string(10000, 'a'),
      [] {
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "中";
        return s;
      }(),
      std::string(5000, '\x01'),  // six bytes each once escaped
      std::string(3000, '"') + std::string(2000, '\xFF'),
      std::string(PIPE_BUF, 'b'),
  };
  for (const std::string& message : cases) {
    SCOPED_TRACE(message.substr(0, 8));
    const std::string target(3000, 'q');
    logger::write("long.cpp", 1, message, logger::Level::info, {{"url.path", target}});
    bj::object o = last();
    const std::string body(o["body"].as_string());
    const bj::object& a = o["attributes"].as_object();
    const std::string path(a.at("url.path").as_string());
    ASSERT_TRUE(a.contains("kestrova.cut_bytes"));
    EXPECT_TRUE(target.starts_with(path));
    EXPECT_LT(path.size(), target.size());
    // Every kept character is whole: the body is the start of the message in UTF-8, and the
    // count is of the message's bytes left out.
    std::string expected;
    std::size_t raw = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(message.data());
    const auto* end = p + message.size();
    while (raw < message.size() && expected.size() < body.size()) {
      const std::size_t n = utf8::sequence_length(p + raw, end);
      expected += n == 0 ? std::string("\xEF\xBF\xBD") : message.substr(raw, n);
      raw += n == 0 ? 1 : n;
    }
    EXPECT_EQ(body, expected);
    EXPECT_EQ(static_cast<std::size_t>(a.at("kestrova.cut_bytes").as_int64()),
              (message.size() - raw) + (target.size() - path.size()));
    EXPECT_GT(lines().back().size(), std::size_t{PIPE_BUF} - 64) << "the cut keeps what fits";
  }
}

TEST_F(JsonLog, AScopeGivesItsThreadsLinesTheirContext) {
  {
    logger::Context outer;
    outer.request_id = "req-1";
    outer.trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
    const logger::Scope a(outer);
    logger::Context inner;
    inner.vendor_log_id = "2027010215000201";
    const logger::Scope b(inner);
    KLOG("TTS service error: code=1, message=m");
    bj::object o = last();
    EXPECT_EQ(o["trace_id"].as_string(), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(o["attributes"].as_object()["kestrova.request_id"].as_string(), "req-1");
    EXPECT_EQ(o["attributes"].as_object()["kestrova.vendor.log_id"].as_string(),
              "2027010215000201");
    std::thread([] { KLOG("another thread"); }).join();
    const bj::object other = last();
    EXPECT_FALSE(other.at("attributes").as_object().contains("kestrova.request_id"));
  }
  KLOG("after the scope");
  bj::object o = last();
  EXPECT_FALSE(o.contains("trace_id"));
  EXPECT_FALSE(o["attributes"].as_object().contains("kestrova.request_id"));
  EXPECT_FALSE(o["attributes"].as_object().contains("kestrova.vendor.log_id"));
}

TEST_F(JsonLog, TheTextFormatIgnoresFieldsAndScopes) {
  logger::set_format(logger::Format::text);
  logger::Context context;
  context.request_id = "req-1";
  const logger::Scope scope(context);
  logger::write("/a/b.cpp", 9, "GET / 127.0.0.1:1 302 1ms", logger::Level::error,
                {{"http.request.method", "GET"}, {"http.response.status_code", std::int64_t{302}}});
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  const std::regex stamp(R"(^\[TTS-Server\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  EXPECT_TRUE(std::regex_search(got[0], stamp)) << got[0];
  EXPECT_TRUE(got[0].ends_with(" b.cpp:9: GET / 127.0.0.1:1 302 1ms\n")) << got[0];
  EXPECT_EQ(got[0].size(), logger::line_without_time("/a/b.cpp", 9, "GET / 127.0.0.1:1 302 1ms").size() + 20);
}

}  // namespace
}  // namespace kestrova
