/*
 * Runs requests over one connection and counts the times the server departs from what its last
 * reply said. exchange records that in promised_, which decides how a later missing reply is
 * counted. finish spends one more request to test the last promise.
 */
#include "tests/support/keep_alive_client.h"

#include <cctype>

namespace kestrova::testing {

bool announces_close(const HttpReply& reply) {
  std::string value = reply.header("Connection").value_or("");
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value.find("close") != std::string::npos;
}

std::optional<HttpReply> KeepAliveClient::exchange(const std::string& request,
                                                   std::chrono::milliseconds timeout) {
  if (!connection_) {
    connection_ = std::make_unique<RawConnection>(port_);
    ++connections_opened_;
    promised_ = false;
  }
  // A send that fails may still leave the reply readable (a refusal before the body).
  (void)connection_->send(request);
  // The flag marks HEAD, whose reply carries no body even when it states a Content-Length.
  auto reply = connection_->read_reply(timeout, request.rfind("HEAD ", 0) == 0);
  // A missing reply breaks the promise if one was made; otherwise a fresh connection went
  // unanswered.
  if (!reply) {
    (promised_ ? unannounced_closes_ : unanswered_) += 1;
    connection_.reset();
    return std::nullopt;
  }
  if (announces_close(*reply)) {
    if (!connection_->wait_closed(std::chrono::seconds(10))) ++closes_not_done_;
    connection_.reset();
    promised_ = false;
  } else {
    promised_ = true;
  }
  return reply;
}

void KeepAliveClient::finish(const std::string& request, std::chrono::milliseconds timeout) {
  if (connection_ && promised_) (void)exchange(request, timeout);
  connection_.reset();
}

}  // namespace kestrova::testing
