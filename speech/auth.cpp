#include "speech/auth.h"

namespace kestrova::speech {

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Accumulate every difference instead of stopping at the first, and keep the compiler from
  // turning the loop into an early-exit comparison.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = static_cast<unsigned char>(
        difference | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return difference == 0;
}

bool keyAccepted(std::string_view authorization, const std::vector<std::string>& keys) {
  if (keys.empty()) return true;
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() || authorization.substr(0, kScheme.size()) != kScheme) {
    return false;
  }
  const std::string_view token = authorization.substr(kScheme.size());
  if (token.empty()) return false;
  bool accepted = false;
  // Every key is compared, so the time taken does not tell which entry matched.
  for (const auto& key : keys) {
    if (constantTimeEquals(token, key)) accepted = true;
  }
  return accepted;
}

bool validateAPIKey(const server::Request& request, const std::vector<std::string>& keys) {
  if (keys.empty()) return true;
  return keyAccepted(request.header("Authorization"), keys);
}

}  // namespace kestrova::speech
