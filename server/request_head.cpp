// The request-head checks: which refusal a head gets, and what a head that passes asks of
// the connection.
#include "server/request_head.h"

#include <boost/beast/http/error.hpp>
#include <utility>

#include "server/header_text.h"
#include "server/http_types.h"

namespace kestrova::server {

namespace http = boost::beast::http;

namespace {

HeadVerdict refused(std::string_view text) {
  HeadVerdict verdict;
  verdict.action = HeadVerdict::Action::refuse;
  verdict.refusal = Refusal{400, text};
  return verdict;
}

}  // namespace

std::optional<Refusal> refusal_of_unread_head(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return Refusal{431, "431 Request Header Fields Too Large"};
  // The parser's own errors say the head was malformed, but for two: the client closed before
  // or within it.
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return Refusal{400, "400 Bad Request"};
  }
  return std::nullopt;
}

void RequestHead::add_field(std::string_view name, std::string_view value) {
  if (equal_ignoring_case(name, "Host")) {
    ++host_fields_;
  } else if (equal_ignoring_case(name, "Transfer-Encoding")) {
    transfer_encoding_ = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view element = trim_spaces(rest.substr(0, comma));
      if (!element.empty()) last_coding_ = element;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (equal_ignoring_case(name, "Expect")) {
    if (!expect_seen_) expect_ = value;
    expect_seen_ = true;
  }
}

HeadVerdict RequestHead::verdict() const {
  const bool http11 = version_ >= 11;
  if (http11 && host_fields_ == 0) return refused("400 Bad Request: missing required Host header");
  if (host_fields_ > 1) return refused("400 Bad Request: too many Host headers");
  // Reading such a body as empty would serve its bytes as the next request.
  if (transfer_encoding_ && !equal_ignoring_case(last_coding_, "chunked")) {
    return refused("400 Bad Request: unsupported transfer coding");
  }
  HeadVerdict verdict;
  verdict.close_after = !http11 && transfer_encoding_;
  if (target_ == "*") {
    // The method text is matched as sent: methods are case-sensitive.
    if (method_ != "OPTIONS") return refused("400 Bad Request");
    verdict.action = HeadVerdict::Action::answer_options;
    return verdict;
  }
  auto parsed = parse_target(target_);
  if (!parsed) return refused("400 Bad Request");
  verdict.action = HeadVerdict::Action::serve;
  verdict.target = std::move(*parsed);
  verdict.expect_continue = http11 && equal_ignoring_case(trim_spaces(expect_), "100-continue");
  return verdict;
}

}  // namespace kestrova::server
