// Internal to server/: the reader of a request's body for its handler (the whole body, under
// a size limit and a memory charge, after the "100 Continue" a client that asked for one
// waits for) and the drain of a body the handler left unread. Its reads go through the
// session, under the request's read limit. One per session, used only on the connection's
// strand by the task that serves the request.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "common/memory_budget.h"
#include "common/result.h"
#include "server/http_types.h"

namespace kestrova::server {

class Session;

// A piece of a request body as the session read it into the reader's buffer: its first
// `size` bytes, and the read's failure.
struct BodyPiece {
  std::size_t size = 0;
  boost::system::error_code error;
  bool timed_out = false;  // the read limit passed
};

class BodyReader {
 public:
  explicit BodyReader(Session& session) : session_(session) {}
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  // A new request's body, not read yet; with `expect_continue` its client sends it only after
  // a "100 Continue".
  void start(bool expect_continue);
  // Whether the handler has read the body, or tried to.
  bool taken() const { return taken_; }
  // As Request::read_body; a second call yields an empty body. A failure also closes the
  // connection after the reply.
  Awaitable<Result<std::string>> read(std::size_t limit, MemoryBudget::Charge* charge);
  // Reads and drops what is left of a body the handler did not read; false when that is not
  // cheap (more than a little left, or a client that waits for a "100 Continue" never sent)
  // or fails: the connection cannot then go on after the reply.
  Awaitable<bool> drain();
  // Gives back the piece buffer, for a connection about to wait idle.
  void release();

 private:
  Awaitable<BodyPiece> read_piece();

  Session& session_;
  std::vector<char> piece_;
  bool taken_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
};

}  // namespace kestrova::server
