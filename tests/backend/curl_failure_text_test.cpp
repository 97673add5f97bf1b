// The detail text of a failed transfer, from libcurl's summary and its error buffer.
#include "backend/curl_failure_text.h"

#include <gtest/gtest.h>

namespace kestrova::backend {
namespace {

TEST(CurlFailureDetail, JoinsTheSummaryAndWhatTheBufferAdds) {
  const std::string summary = "Timeout was reached";
  const struct {
    const char* name;
    std::string buffer;
    std::string detail;
  } cases[] = {
      {"empty buffer", "", summary},
      {"buffer of line ends only", "\r\n\n", summary},
      {"buffer repeating the summary", summary, summary},
      {"buffer repeating the summary with a line end", summary + "\n", summary},
      {"other text", "Empty reply from server", summary + ": Empty reply from server"},
      {"other text with line ends", "Empty reply from server\r\n",
       summary + ": Empty reply from server"},
      {"summary repeated after a colon", "Connection timed out after 10 ms: " + summary,
       summary + ": Connection timed out after 10 ms"},
      {"only the repeated summary after a colon", ": " + summary, summary},
      // The lengths at which an index computed from the two sizes would wrap around.
      {"one character longer, ending in the summary", "x" + summary, summary + ": x" + summary},
      {"one character, the buffer's whole text", "x", summary + ": x"},
      {"summary without the colon before it", "ab" + summary, summary + ": ab" + summary},
      {"summary followed by more", summary + " (x)", summary + ": " + summary + " (x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curlFailureDetail(summary, c.buffer), c.detail) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::backend
