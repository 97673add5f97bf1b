// The paths the service serves, named once: the router's table, the access log's special
// case and the series of /metrics all read them here.
#pragma once

#include <array>
#include <string_view>

namespace kestrova::routes {

inline constexpr std::string_view kSpeech = "/v1/audio/speech";
inline constexpr std::string_view kHealth = "/health";
inline constexpr std::string_view kRoot = "/";  // redirects to kHealth
inline constexpr std::string_view kMetrics = "/metrics";
// Speech with its word times as JSON, served only with KESTROVA_CAPTIONS.
inline constexpr std::string_view kCaptionedSpeech = "/v1/audio/captioned_speech";
// The probes, served only with KESTROVA_PROBES.
inline constexpr std::string_view kLivez = "/livez";
inline constexpr std::string_view kReadyz = "/readyz";
// The discovery routes, served only when the operator names voices.
inline constexpr std::string_view kVoices = "/v1/audio/voices";
inline constexpr std::string_view kAudioModels = "/v1/audio/models";
inline constexpr std::string_view kModels = "/v1/models";

// The routes /metrics counts requests of, in the order of its series; a request to any other
// path is counted as no route.
inline constexpr std::array<std::string_view, 5> kCounted = {kSpeech, kHealth, kRoot, kMetrics,
                                                             kCaptionedSpeech};

}  // namespace kestrova::routes
