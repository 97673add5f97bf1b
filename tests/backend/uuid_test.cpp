// Request identifiers: newUUIDv4's text form and its randomness.
#include "backend/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrova::backend {
namespace {

TEST(NewUUIDv4, GivesDistinctLowerCaseVersion4Texts) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const auto id = newUUIDv4();
    ASSERT_TRUE(id.ok()) << id.error().message;
    const std::string& text = id.value();
    // Thirty-two hex digits and four hyphens make 36. The assertion stops the test on a shorter
    // text before the fixed indexes below are read.
    ASSERT_EQ(text.size(), 36u) << text;
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(text[at], '-') << text;
      } else {
        ASSERT_TRUE((text[at] >= '0' && text[at] <= '9') || (text[at] >= 'a' && text[at] <= 'f'))
            << text;
      }
    }
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 opens the fourth group, whose top two bits are fixed at 10, leaving 1000 to 1011,
    // that is 8 to b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace kestrova::backend
