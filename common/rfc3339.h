// RFC 3339 text of a moment in the local time zone, to whole seconds:
// 2025-03-01T09:15:02+08:00, or ...Z when the local offset is zero.
#pragma once

#include <chrono>
#include <string>

namespace kestrova {

std::string format_rfc3339_local(std::chrono::system_clock::time_point moment);

}  // namespace kestrova
