// The caller-key check of the speech endpoint: with keys configured, the request must carry
// "Authorization: Bearer <key>" with one of them; the refusal of a caller without one; and the
// digest that stands for a key wherever a key has to be told apart from another. Pure; safe
// from any request task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/live_settings.h"
#include "server/http_types.h"

namespace kestrova::speech {

// `keys`: the accepted bearer keys; none means every caller is accepted.
bool validateAPIKey(const server::Request& request, const std::vector<std::string>& keys);

// The decision itself, for a given header value and key list. The presented and the configured
// keys are compared as SHA-256 digests, every configured key each time, so the time taken
// tells neither the length of a key, nor how much of one matched, nor which one it was.
bool keyAccepted(std::string_view authorization, const std::vector<std::string>& keys);

// The token of "Bearer <token>", or empty when the header has another shape.
std::string_view bearerToken(std::string_view authorization);

// "key:" and the key's digest in hex (keyDigestHex, client_key.h): the name of a caller key's
// rate window, so that neither the limiter, the logs nor Redis ever hold the key itself.
// Short enough (36 bytes) to be kept as it is, not digested again as a long address text is.
std::string keyRateWindow(std::string_view key);
// The same name from the key's digest in hex, for a caller that has it already.
std::string keyRateWindowOf(std::string_view digestHex);

// The 401 of a caller without an accepted key, in OpenAI's JSON error shape.
server::Awaitable<void> invalidKeyReply(server::ResponseWriter& w);

// `inner`, served only to callers with a key accepted by the settings' snapshot at the time
// (none configured: every caller); the others get invalidKeyReply. `settings` outlives it.
server::Handler requireKey(server::Handler inner, const config::LiveSettings& settings);

// Byte-for-byte equality whose running time does not depend on where the texts differ
// (only on their lengths).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kestrova::speech
