// The two refusal shapes that handlers share: the plain-text error reply and the JSON error
// reply. Called from request tasks.
#pragma once

#include <string_view>

#include "server/http_types.h"

namespace kestrova::server {

// Content-Length removed, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the status, then the message and a line feed.
Awaitable<void> plain_text_error(ResponseWriter& w, std::string_view message, int status);

// Content-Type "application/json", the status, then
// {"error":{"code":…,"message":…,"type":…}} and a line feed.
Awaitable<void> json_error(ResponseWriter& w, int status, std::string_view message,
                           std::string_view type, std::string_view code);

}  // namespace kestrova::server
