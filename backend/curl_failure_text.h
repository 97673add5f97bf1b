// The detail text of a failed libcurl transfer, from the summary of its result code
// (curl_easy_strerror) and the text libcurl left in the transfer's error buffer. Pure; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrova::backend {

// "summary", or "summary: buffer" when the buffer says more: its line ends are trimmed, and a
// ": summary" that libcurl repeats at its end is dropped.
std::string curlFailureDetail(std::string_view summary, std::string_view errorBuffer);

}  // namespace kestrova::backend
