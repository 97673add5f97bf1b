/*
 * Checks the text that buildHealthDocument returns and the answer of checkEnvironmentVariables,
 * both called directly without a server. Most tests record outcomes in a Stats object, turn its
 * snapshot into a complete set of inputs, change the one input under test and compare either the
 * whole document or a single member. The environment, TZ included, is shared by the whole process,
 * so the fixtures hold the old values from before the test body runs until after it ends. Expected
 * texts are exact because member order, escapes and number forms are part of what is tested.
 */
#include "observability/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::observability {
namespace {

using namespace std::chrono_literals;

// Saves an environment variable and puts it back when the test ends.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    // The text is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves saved_ without a value, which keeps it apart from one that is set but empty.
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~SavedVariable() { restore(); }
  // May run more than once: TearDown calls it for TZ and the destructor calls it again, each time
  // writing the same saved state.
  void restore() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  SavedVariable(const SavedVariable&) = delete;
  SavedVariable& operator=(const SavedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; the fixtures pass string
  // literals.
  const char* name_;
  std::optional<std::string> saved_;
};

class HealthDocument : public ::testing::Test {
 protected:
  void TearDown() override {
    // The order matters: tzset reads TZ, so the old value has to be back first. The destructor of
    // tz_ would restore the variable too, but would leave the C library on the test's zone.
    tz_.restore();
    tzset();
  }

  // Changing TZ alone is not enough, since localtime_r need not read it again; tzset makes the new
  // zone take effect.
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

  // 2025-03-01T01:15:02.999Z: the fraction must be cut, not rounded.
  static std::chrono::system_clock::time_point startMoment() {
    using namespace std::chrono;
    return sys_days{year{2025} / March / 1} + 1h + 15min + 2s + 999ms;
  }

  // Inputs of a healthy service, of which a test then overrides single fields. The snapshot is
  // taken here, so outcomes must be recorded before the call. The memory figures appear in the
  // document as goroutines, heap_alloc, heap_inuse and total_alloc, in that order.
  static HealthInputs inputs(const Stats& record) {
    HealthInputs in;
    in.snapshot = record.snapshot();
    in.allRequiredVarsSet = true;
    in.startTime = startMoment();
    in.sinceStart = 400ms;
    in.memory = MemoryInfo{7, 2301544, 3923968, 5120360};
    return in;
  }

  // The text of the JSON string member `key` (the keys used here are unique in the document).
  static std::string stringMember(const std::string& doc, const std::string& key) {
    // The pattern includes the value's opening quote, so a number or a list under the same key is
    // not found. The value ends at the next quote, so this does not suit texts that contain an
    // escaped one.
    const std::string opening = "\"" + key + "\":\"";
    const auto at = doc.find(opening);
    if (at == std::string::npos) return "<missing>";
    const auto begin = at + opening.size();
    return doc.substr(begin, doc.find('"', begin) - begin);
  }

 private:
  SavedVariable tz_{"TZ"};
};

TEST_F(HealthDocument, FreshProcessByteForByte) {
  useZone("UTC");
  const Stats record;
  EXPECT_EQ(buildHealthDocument(inputs(record)),
            R"({"api_stats":{"avg_response_time_ms":"0.00","error_rate_percent":"0.00",)"
            R"("failed_requests":0,"recent_response_times_ms":[],"successful_requests":0,)"
            R"("total_requests":0},"config_status":{"all_required_vars_set":true,)"
            R"("config_error":false,"config_error_message":"\u003cnil\u003e"},)"
            R"("errors":{"recent_errors_count":0},"memory":{"goroutines":7,)"
            R"("heap_alloc":2301544,"heap_inuse":3923968,"total_alloc":5120360},)"
            R"("service":"Kestrova","start_time":"2025-03-01T01:15:02Z","status":"ok",)"
            R"j("uptime":"0 seconds","version":"2.0.0 (v3 API)"})j"
            "\n");
}

TEST_F(HealthDocument, AfterSomeSynthesesInAZoneAheadOfUtc) {
  // The zone is eight hours ahead, so the start moment 01:15:02 UTC must read 09:15:02+08:00.
  useZone("Asia/Shanghai");
  Stats record;
  // The failure counts in the mean and in the list as well: 1523.418 + 2211 + 1650 + 1952.566 =
  // 7336.984 ms, and a quarter of that is 1834.246, written 1834.25. One failure in four gives
  // 25.00.
  record.addRequestStats(true, 1'523'418'000ns, "");
  record.addRequestStats(true, 2211ms, "");
  record.addRequestStats(true, 1650ms, "");
  record.addRequestStats(false, 1'952'566'000ns, "no audio data received");
  HealthInputs in = inputs(record);
  in.sinceStart = 3723s + 499ms;
  EXPECT_EQ(buildHealthDocument(in),
            R"({"api_stats":{"avg_response_time_ms":"1834.25","error_rate_percent":"25.00",)"
            R"("failed_requests":1,"recent_response_times_ms":[1523.418,2211,1650,1952.566],)"
            R"("successful_requests":3,"total_requests":4},"config_status":)"
            R"({"all_required_vars_set":true,"config_error":false,)"
            R"("config_error_message":"\u003cnil\u003e"},"errors":{"recent_errors_count":1},)"
            R"("memory":{"goroutines":7,"heap_alloc":2301544,"heap_inuse":3923968,)"
            R"("total_alloc":5120360},"service":"Kestrova",)"
            R"("start_time":"2025-03-01T09:15:02+08:00","status":"ok",)"
            R"j("uptime":"3723 seconds","version":"2.0.0 (v3 API)"})j"
            "\n");
}

TEST_F(HealthDocument, RateAndMeanFigures) {
  struct Case {
    std::vector<std::pair<bool, Duration>> outcomes;
    const char* rate;
    const char* mean;
  };
  // Without outcomes both figures are 0.00 instead of a division by zero. Two failures in three
  // give 66.666..., written 66.67, and 1 + 2 + 2 ms over three give 1.67. In the last case leaving
  // out the zero would give 3000.00 instead of 1500.00.
  const Case cases[] = {
      {{}, "0.00", "0.00"},
      {{{true, 1s}, {true, 1s}, {false, 1s}}, "33.33", "1000.00"},
      {{{true, 1s}, {false, 1s}, {false, 1s}}, "66.67", "1000.00"},
      {{{false, 1s}, {false, 1s}, {false, 1s}}, "100.00", "1000.00"},
      {{{true, 1ms}, {true, 2ms}, {true, 2ms}}, "0.00", "1.67"},
      {{{true, 250us}}, "0.00", "0.25"},
      {{{true, 0ns}, {true, 3s}}, "0.00", "1500.00"},  // a zero duration still counts
  };
  for (const auto& c : cases) {
    Stats record;
    for (const auto& [success, duration] : c.outcomes) {
      record.addRequestStats(success, duration, success ? "" : "failed");
    }
    const std::string doc = buildHealthDocument(inputs(record));
    EXPECT_EQ(stringMember(doc, "error_rate_percent"), c.rate) << doc;
    EXPECT_EQ(stringMember(doc, "avg_response_time_ms"), c.mean) << doc;
  }
}

TEST_F(HealthDocument, UptimeRoundsHalfToEven) {
  struct Case {
    Duration sinceStart;
    const char* uptime;
  };
  // The exact halves tell the rounding rules apart: 1.5 and 2.5 both become 2, and 3.5 becomes 4,
  // where rounding halves up would make 2.5 a 3. At 2501 ms the value is past the half and goes
  // up.
  const Case cases[] = {
      {0ns, "0 seconds"},      {499ms, "0 seconds"},       {1500ms, "2 seconds"},
      {2500ms, "2 seconds"},   {3500ms, "4 seconds"},      {2501ms, "3 seconds"},
      {3723s, "3723 seconds"}, {90'061s, "90061 seconds"},
  };
  const Stats record;
  for (const auto& c : cases) {
    HealthInputs in = inputs(record);
    in.sinceStart = c.sinceStart;
    EXPECT_EQ(stringMember(buildHealthDocument(in), "uptime"), c.uptime)
        << c.sinceStart.count() << "ns";
  }
}

TEST_F(HealthDocument, ListsRecentTimesInSlotOrderWithShortestDigits) {
  Stats record;
  // The list holds 100 times and outcome n goes to slot (n - 1) % 100. After 150 outcomes slots 0
  // to 49 hold 101 to 150, and slots 50 to 99 still hold 51 to 100.
  for (int i = 1; i <= 150; ++i) record.addRequestStats(true, std::chrono::milliseconds(i), "");
  record.addRequestStats(true, 1523ms, "");  // outcome 151 replaces outcome 51 in slot 50
  record.addRequestStats(true, 2211ms, "");
  std::vector<double> expected;
  for (int i = 101; i <= 150; ++i) expected.push_back(i);
  expected.push_back(1523);
  expected.push_back(2211);
  // Outcomes 51 and 52 were overwritten, so the old values resume at 53: 50 + 2 + 48 = 100
  // entries.
  for (int i = 53; i <= 100; ++i) expected.push_back(i);

  const std::string doc = buildHealthDocument(inputs(record));
  const std::string key = "\"recent_response_times_ms\":[";
  const auto start = doc.find(key);
  ASSERT_NE(start, std::string::npos) << doc;
  const auto end = doc.find(']', start);
  std::vector<std::string> texts;
  std::string list = doc.substr(start + key.size(), end - start - key.size());
  // For the last entry no comma is found, so it ends at list.size(); at then becomes size + 1 and
  // the loop stops.
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    texts.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  // Must stop the test on a mismatch, because the loop below indexes expected by the positions in
  // texts.
  ASSERT_EQ(texts.size(), expected.size()) << doc;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const double value = std::strtod(texts[i].c_str(), nullptr);
    // The value up to its last bits (they depend on the order of the double operations),
    // written in the shortest form that reads back as the same double.
    EXPECT_DOUBLE_EQ(value, expected[i]) << texts[i];
    char shortest[32];
    // to_chars without a format writes the shortest text that reads back exactly. It adds no
    // terminating zero, so the string is built from the end pointer.
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, value);
    EXPECT_EQ(texts[i], std::string(shortest, written.ptr)) << i;
  }
}

// The list's text is kept between documents of one thread; a changed, emptied or restored list
// must each show as it is, including lists that differ only in the last bit of a value.
TEST_F(HealthDocument, RecentTimesFollowEveryChangeOfTheList) {
  const double justAbove1 = std::nextafter(1.0, 2.0);
  // The order of the steps is the test: each list follows the one before it on the same thread. A
  // repeat, a list emptied and filled again, one that grows, and lists of equal length with
  // different values each have to give their own text.
  const struct {
    std::vector<double> times;
    const char* text;
  } steps[] = {
      {{}, "[]"},
      {{1.5, 2}, "[1.5,2]"},
      {{1.5, 2}, "[1.5,2]"},
      {{}, "[]"},
      {{1.5, 2}, "[1.5,2]"},
      {{1.5, 2, 3}, "[1.5,2,3]"},
      {{1}, "[1]"},
      {{justAbove1}, "[1.0000000000000002]"},
      {{1}, "[1]"},
  };
  const Stats record;
  for (const auto& step : steps) {
    HealthInputs in = inputs(record);
    // Set directly in the snapshot, past Stats, so that the exact doubles reach the document.
    in.snapshot.recentResponseTimes = step.times;
    const std::string doc = buildHealthDocument(in);
    EXPECT_NE(doc.find(std::string("\"recent_response_times_ms\":") + step.text + ","),
              std::string::npos)
        << step.text << " in " << doc;
  }
}

TEST_F(HealthDocument, ConfigurationErrorForm) {
  useZone("UTC");
  const Stats record;
  const Error error{"配置错误: 缺少环境变量 BYTEDANCE_TTS_SPEAKER <&>"};
  HealthInputs in = inputs(record);
  // The inputs hold a pointer, so error must live until the document is built.
  in.configError = &error;
  in.allRequiredVarsSet = false;
  const std::string doc = buildHealthDocument(in);
  EXPECT_NE(doc.find(R"("config_status":{"all_required_vars_set":false,"config_error":true,)"
                     R"("config_error_message":"配置错误: 缺少环境变量 BYTEDANCE_TTS_SPEAKER )"
                     R"(\u003c\u0026\u003e"})"),
            std::string::npos)
      << doc;
  EXPECT_EQ(stringMember(doc, "status"), "configuration_error");
  EXPECT_EQ(doc.back(), '\n');
  // The first newline is also the last byte, so the document is a single line.
  EXPECT_EQ(doc.find('\n'), doc.size() - 1);
}

// A malformed optional setting leaves the three required variables set, and the 503 that
// goes with it still says what is wrong.
TEST_F(HealthDocument, AnyConfigurationErrorIsTheStatusEvenWithTheRequiredVariablesSet) {
  useZone("UTC");
  const Stats record;
  const Error error{"KESTROVA_VOICES: alloy has no speaker"};
  HealthInputs in = inputs(record);
  in.configError = &error;
  in.allRequiredVarsSet = true;
  const std::string doc = buildHealthDocument(in);
  EXPECT_EQ(stringMember(doc, "status"), "configuration_error");
  EXPECT_NE(doc.find(R"("all_required_vars_set":true,"config_error":true)"), std::string::npos)
      << doc;
}

// No TearDown is needed here: the members' destructors put the variables back, and there is no
// zone to refresh.
class RequiredVariables : public ::testing::Test {
 protected:
  SavedVariable key_{"BYTEDANCE_TTS_API_KEY"};
  SavedVariable resource_{"BYTEDANCE_TTS_RESOURCE_ID"};
  SavedVariable speaker_{"BYTEDANCE_TTS_SPEAKER"};
};

TEST_F(RequiredVariables, EachMustBeNonEmptyAtTheTimeOfTheCall) {
  struct Case {
    const char* key;  // nullptr: unset
    const char* resource;
    const char* speaker;
    bool expected;
  };
  // Each variable is unset once and empty once while the others are set. Blanks and a tab count as
  // values, so nothing is trimmed. The cases run in one process, so an answer remembered from an
  // earlier call would fail.
  const Case cases[] = {
      {"k", "r", "s", true},      {nullptr, "r", "s", false}, {"k", nullptr, "s", false},
      {"k", "r", nullptr, false}, {"", "r", "s", false},      {"k", "", "s", false},
      {"k", "r", "", false},      {" ", "\t", " ", true},     {nullptr, nullptr, nullptr, false},
  };
  const auto put = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    put("BYTEDANCE_TTS_API_KEY", c.key);
    put("BYTEDANCE_TTS_RESOURCE_ID", c.resource);
    put("BYTEDANCE_TTS_SPEAKER", c.speaker);
    // The marker <unset> tells an unset variable from an empty one, which shows as nothing between
    // the bars.
    EXPECT_EQ(checkEnvironmentVariables(), c.expected)
        << (c.key ? c.key : "<unset>") << "|" << (c.resource ? c.resource : "<unset>") << "|"
        << (c.speaker ? c.speaker : "<unset>");
  }
}

}  // namespace
}  // namespace kestrova::observability
