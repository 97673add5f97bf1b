// The discovery routes that OpenAI clients (Open WebUI among them) ask before they speak:
// GET /v1/audio/voices, /v1/audio/models and /v1/models. They reveal names only, so they need
// no caller key. Run on request tasks; they read only what they were built with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/voices.h"
#include "server/http_types.h"

namespace kestrova::speech {

// The `created` time and `owner` every entry of /v1/models carries: fixed, since the models are
// names of OpenAI's that the service answers to, not models it made.
inline constexpr std::int64_t kModelsCreated = 1700000000;
inline constexpr std::string_view kModelsOwner = "kestrova";

// {"voices":[{"id":NAME,"name":NAME},…]} in the configured order, names as configured.
std::string voicesDocument(const std::vector<backend::Voice>& voices);
// {"models":[{"id":"tts-1"},{"id":"tts-1-hd"},{"id":"gpt-4o-mini-tts"}]}
std::string audioModelsDocument();
// OpenAI's model list:
// {"object":"list","data":[{"id":…,"object":"model","created":…,"owned_by":…}]}
std::string modelsDocument();

server::Handler voicesHandler(const std::vector<backend::Voice>& voices);
server::Awaitable<void> audioModelsHandler(server::ResponseWriter& w, server::Request& r);
server::Awaitable<void> modelsHandler(server::ResponseWriter& w, server::Request& r);

}  // namespace kestrova::speech
