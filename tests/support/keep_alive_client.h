// One client of a load test: requests one after another on a kept-alive connection, the way a
// pooling client (an SDK, a proxy) uses it. It holds the server to what each reply says: a
// reply without `Connection: close` promises that the connection carries the next request, and
// one with it promises a close. A broken promise is counted, never papered over by a retry.
// One thread per client; not shared between threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/http_client.h"

namespace kestrova::testing {

class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) : port_(port) {}

  // Sends `request` (complete bytes) on the kept connection, or on a new one when the last
  // reply announced a close, and reads its reply. nullopt when none came within `timeout`.
  std::optional<HttpReply> exchange(const std::string& request,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Checks the promise of the last reply, if it was a keep-alive one, with a last request.
  void finish(const std::string& request, std::chrono::milliseconds timeout);

  // Keep-alive replies after which the connection did not answer the next request.
  int unannounced_closes() const { return unannounced_closes_; }
  // Replies with `Connection: close` after which the server kept the connection open.
  int closes_not_done() const { return closes_not_done_; }
  // Requests on a fresh connection that got no reply.
  int unanswered() const { return unanswered_; }
  int connections_opened() const { return connections_opened_; }

 private:
  int port_;
  std::unique_ptr<RawConnection> connection_;
  bool promised_ = false;  // the last reply on connection_ promised keep-alive
  int unannounced_closes_ = 0;
  int closes_not_done_ = 0;
  int unanswered_ = 0;
  int connections_opened_ = 0;
};

// Whether the reply announces that the connection closes after it.
bool announces_close(const HttpReply& reply);

}  // namespace kestrova::testing
