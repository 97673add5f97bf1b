// The small text pieces of HTTP heads that the server's own files share: a field value without
// its padding, the Date text and a header line of a reply. exchange.cpp defines them; pure
// apart from http_date's per-thread text, so safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::server {

// `v` without the spaces and tabs around it.
std::string_view trim_spaces(std::string_view v);
// The IMF-fixdate of now, as the Date header carries it; valid until the thread calls again.
std::string_view http_date();
// Appends "name: value" and CRLF; header values must not smuggle line breaks into the reply,
// so CR and LF in `value` become spaces.
void append_header_line(std::string& out, std::string_view name, std::string_view value);

}  // namespace kestrova::server
