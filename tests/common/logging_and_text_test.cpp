// The logger's line format and whole lines under concurrency, the message verbs, and the
// RFC 3339 local-time text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/rfc3339.h"
#include "common/text_format.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// The sink can be called from several threads at once, so mutex_ guards each append to lines_ and
// each read of it.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // The sink lambda holds this fixture's pointer, so it is replaced here, before mutex_ and lines_
  // are destroyed; a later log line would otherwise write into a dead object.
  void TearDown() override { logger::set_sink({}); }
  // Returns a copy made under the lock, so a test can walk the result without holding mutex_.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CapturedLog, LineFormatAddsOneLineFeedOnlyWhenMissing) {
  logger::write("/some/dir/handler.cpp", 42, "plain");
  logger::write("x.cpp", 7, "ends with\n");
  // The last check below finds this call's line number as __LINE__ - 7, so the distance between
  // the two must stay the same: a line added or removed between them makes the test fail.
  KLOG("警告: %s %d", "中文", 3);
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  const std::regex stamp(R"(^\[TTS-Server\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& line : got) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  EXPECT_TRUE(got[0].ends_with(" handler.cpp:42: plain\n")) << got[0];
  EXPECT_TRUE(got[1].ends_with(" x.cpp:7: ends with\n")) << got[1];
  EXPECT_TRUE(got[2].ends_with("logging_and_text_test.cpp:" + std::to_string(__LINE__ - 7) +
                               ": 警告: 中文 3\n"))
      << got[2];
}

TEST_F(CapturedLog, ConcurrentLinesStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each thread fills its lines with a letter of its own, 'a' for thread 0 up to 'h' for
      // thread 7, so text mixed in from another thread shows up.
      for (int i = 0; i < 500; ++i) KLOG("thread %d line %d %s", t, i, std::string(200, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  const auto got = lines();
  ASSERT_EQ(got.size(), 8u * 500u);
  // The back-reference wants the captured letter 199 more times, 200 in all, followed directly by
  // the line feed that ends the text.
  const std::regex whole(R"(: thread (\d) line \d+ ([a-h])\2{199}\n$)");
  for (const auto& line : got) ASSERT_TRUE(std::regex_search(line, whole)) << line;
}

TEST(TextFormat, Verbs) {
  EXPECT_EQ(format("%s|%d|%v", "a", -12, Error{"boom"}), "a|-12|boom");
  EXPECT_EQ(format("缺少必需的环境变量: %v", std::vector<std::string>{"A", "B"}),
            "缺少必需的环境变量: [A B]");
  EXPECT_EQ(format("%v", std::vector<std::string>{}), "[]");
  // A bare count is in nanoseconds: 812500 of them print as 812.5µs.
  EXPECT_EQ(format("%v %v", Duration(std::chrono::seconds(30)), Duration(812500)), "30s 812.5µs");
  EXPECT_EQ(format("%+v", FormatArg::with_fields("{12}", "&{TextWords:12}")), "&{TextWords:12}");
  EXPECT_EQ(format("100%%"), "100%");
  // Fixed-point rounding of the exact binary value, a half to the even neighbour.
  EXPECT_EQ(format("%.2f %.2f %.2f", 100.0 / 3.0, 200.0 / 3.0, 0.0), "33.33 66.67 0.00");
  EXPECT_EQ(format("%.0f %.0f %.0f", 2.5, 3.5, 0.49), "2 4 0");
}

class Rfc3339 : public ::testing::Test {
 protected:
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Only the first call saves the old TZ, so a loop over several zones does not overwrite it with
  // a test's own value. TZ belongs to the whole process, and tzset makes the C library read it
  // again.
  void zone(const char* tz) {
    if (!saved_) {
      const char* now = std::getenv("TZ");
      saved_ = now ? now : "";
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(Rfc3339, OffsetsAndWholeSeconds) {
  // 2025-03-01T01:15:02.9Z
  const auto moment = std::chrono::system_clock::from_time_t(1740791702) + 900ms;
  const std::pair<const char*, const char*> cases[] = {
      {"UTC", "2025-03-01T01:15:02Z"},
      {"Asia/Shanghai", "2025-03-01T09:15:02+08:00"},
      {"America/New_York", "2025-02-28T20:15:02-05:00"},
      {"Asia/Kolkata", "2025-03-01T06:45:02+05:30"},
  };
  for (const auto& [tz, text] : cases) {
    zone(tz);
    EXPECT_EQ(format_rfc3339_local(moment), text) << tz;
  }
}

TEST_F(Rfc3339, QuarterHourZonesAndTheEdgesOfTheClock) {
  struct Case {
    const char* tz;
    std::time_t at;
    const char* text;
  };
  // A negative offset applies to hours and minutes alike: 01:15:02 less 3:30 is 21:45:02 on the
  // day before, written -03:30.
  const Case cases[] = {
      {"Asia/Kathmandu", 1740791702, "2025-03-01T07:00:02+05:45"},
      {"America/St_Johns", 1740791702, "2025-02-28T21:45:02-03:30"},
      {"UTC", 0, "1970-01-01T00:00:00Z"},
      // The nanosecond clock's first and last whole seconds.
      {"UTC", -9223372036, "1677-09-21T00:12:44Z"},
      {"UTC", 9223372036, "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(format_rfc3339_local(std::chrono::system_clock::from_time_t(c.at)), c.text)
        << c.tz << " " << c.at;
  }
}

}  // namespace
}  // namespace kestrova
