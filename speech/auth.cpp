#include "speech/auth.h"

#include <openssl/evp.h>

#include <array>
#include <optional>
#include "server/replies.h"
#include "speech/client_key.h"

namespace kestrova::speech {

namespace {

using Digest = std::array<unsigned char, 32>;

// The SHA-256 of a key: every key, whatever its length, becomes 32 bytes, so comparing two
// digests takes the same time whether the keys differ in content or only in length.
std::optional<Digest> digest_of(std::string_view key) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::string_view bytes_of(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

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

std::string_view bearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() || authorization.substr(0, kScheme.size()) != kScheme) {
    return {};
  }
  return authorization.substr(kScheme.size());
}

bool keyAccepted(std::string_view authorization, const std::vector<std::string>& keys) {
  if (keys.empty()) return true;
  const std::string_view token = bearerToken(authorization);
  if (token.empty()) return false;
  const auto presented = digest_of(token);
  if (!presented) return false;
  bool accepted = false;
  // Every key is compared, so the time taken does not tell which entry matched. The
  // configured keys are hashed here too: a few short digests, and the key list stays plain.
  for (const auto& key : keys) {
    const auto configured = digest_of(key);
    if (configured && constantTimeEquals(bytes_of(*presented), bytes_of(*configured))) {
      accepted = true;
    }
  }
  return accepted;
}

std::string keyRateWindow(std::string_view key) { return keyRateWindowOf(keyDigestHex(key)); }

std::string keyRateWindowOf(std::string_view digestHex) {
  std::string out = "key:";
  out += digestHex;
  return out;
}

server::Awaitable<void> invalidKeyReply(server::ResponseWriter& w) {
  co_await server::json_error(w, 401, "Invalid API key provided.", "invalid_request_error",
                              "invalid_api_key");
}

server::Handler requireKey(server::Handler inner, const config::LiveSettings& settings) {
  return [inner = std::move(inner), &settings](server::ResponseWriter& w,
                                               server::Request& r) -> server::Awaitable<void> {
    const std::shared_ptr<const config::Settings> snapshot = settings.load();
    if (snapshot->refuseEveryCaller || !validateAPIKey(r, snapshot->apiKeys)) {
      co_await invalidKeyReply(w);
      co_return;
    }
    co_await inner(w, r);
  };
}

bool validateAPIKey(const server::Request& request, const std::vector<std::string>& keys) {
  if (keys.empty()) return true;
  return keyAccepted(request.header("Authorization"), keys);
}

}  // namespace kestrova::speech
