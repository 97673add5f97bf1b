// The inbound traceparent: valid values give their ids and flags, every other value none.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/traceparent.h"

namespace kestrova {
namespace {

// The headers are built from one good trace id and one good parent id, so a refused row shows
// which part the parser objects to: trace.substr(1), for example, leaves 31 digits where 32 are
// needed.
TEST(TraceParent, ValidAndInvalidValues) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string parent = "00f067aa0ba902b7";
  struct Case {
    std::string header;
    bool valid;
    // Read from the last two hex digits as a number, so "ff" gives 255. Refused rows leave the
    // default, which is never compared.
    unsigned flags = 0;
  };
  const Case cases[] = {
      {"00-" + trace + "-" + parent + "-01", true, 1},
      {"00-" + trace + "-" + parent + "-00", true, 0},
      {"00-" + trace + "-" + parent + "-ff", true, 255},  // flags not known yet are kept
      {"01-" + trace + "-" + parent + "-01", false},      // only version 00
      {"ff-" + trace + "-" + parent + "-01", false},
      {"00-" + std::string(32, '0') + "-" + parent + "-01", false},
      {"00-" + trace + "-" + std::string(16, '0') + "-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + parent + "-01", false},  // upper case
      {"00-" + trace + "-" + parent + "-0g", false},
      {"00-" + trace.substr(1) + "-" + parent + "-01", false},  // 31 digits
      {"00-" + trace + "-" + parent + "-01-extra", false},
      {"00-" + trace + "-" + parent + "-01 ", false},
      {"00_" + trace + "_" + parent + "_01", false},
      {"00-" + trace + "-" + parent + "-1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::optional<TraceParent> parsed = parse_traceparent(c.header);
    // A mismatch has to end the test here, because the checks below read through the optional,
    // which is empty for a refused header.
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed->traceId, trace);
    EXPECT_EQ(parsed->parentId, parent);
    EXPECT_EQ(parsed->flags, c.flags);
  }
}

}  // namespace
}  // namespace kestrova
