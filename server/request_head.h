// The checks a request's head must pass before a handler sees it: the refusal of a head that
// could not be read, the Host, Transfer-Encoding and target rules of a head that was, and what
// the connection then does with the request. The session reads the head and applies the
// verdict; this unit only judges. Pure; safe from any thread.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "server/target.h"

namespace kestrova::server {

// A reply that refuses a request; the connection closes after it.
struct Refusal {
  int status = 0;
  std::string_view text;  // the reply's body, a static text
};

// The reply to a head whose read failed with `ec`: one for a head too large or malformed,
// none for one that timed out or whose client went away (nobody would read it).
std::optional<Refusal> refusal_of_unread_head(const boost::system::error_code& ec);

// What the connection does with a request whose head it has read.
struct HeadVerdict {
  enum class Action {
    refuse,          // send `refusal` and close
    answer_options,  // "OPTIONS *" asks about the server itself: an empty 200, no handler
    serve,           // hand it to the handler, routed by `target`
  };
  Action action = Action::refuse;
  Refusal refusal;      // for refuse
  ParsedTarget target;  // for serve; its raw query is a view into the head's target
  // Answer the request, then close: Transfer-Encoding in HTTP/1.0 is framing that the sender
  // and any proxy between may read differently (RFC 9112 6.1), so nothing after it is read.
  bool close_after = false;
  // For serve: the client waits for "100 Continue" before it sends the body.
  bool expect_continue = false;
};

// What the checks read of a head that was read. It keeps views of the texts it is given:
// the head they come from must outlive it and its verdict.
class RequestHead {
 public:
  // `version` as the request line has it: 10 for HTTP/1.0, 11 for HTTP/1.1; `method` as sent.
  RequestHead(unsigned version, std::string_view method, std::string_view target)
      : version_(version), method_(method), target_(target) {}

  // Each field of the head, in the order received; names are matched ignoring case.
  void add_field(std::string_view name, std::string_view value);

  // Judges the head; one that breaks several rules is refused for the first of them in the
  // order Host, Transfer-Encoding, target.
  HeadVerdict verdict() const;

 private:
  unsigned version_;
  std::string_view method_;
  std::string_view target_;
  std::size_t host_fields_ = 0;
  bool transfer_encoding_ = false;
  std::string_view last_coding_;  // the last non-empty element of every Transfer-Encoding
  bool expect_seen_ = false;
  std::string_view expect_;  // the first Expect field's value
};

}  // namespace kestrova::server
