// Joins libcurl's summary and error buffer (see curl_failure_text.h).
#include "backend/curl_failure_text.h"

namespace kestrova::backend {

std::string curlFailureDetail(std::string_view summary, std::string_view errorBuffer) {
  std::string_view extra = errorBuffer;
  while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.remove_suffix(1);
  // With summary "Timeout" and buffer "Connect failed: Timeout\n", the result is "Timeout: Connect
  // failed".
  const std::string repeated = ": " + std::string(summary);
  if (extra.ends_with(repeated)) extra.remove_suffix(repeated.size());
  std::string detail(summary);
  // A buffer equal to the summary has no leading ": " to match above, so it is dropped here.
  if (!extra.empty() && extra != summary) {
    detail += ": ";
    detail += extra;
  }
  return detail;
}

}  // namespace kestrova::backend
