// The checks a request head passes before a handler sees it, as a table of heads: which are
// refused and with which text, which the server answers itself, and what a served one asks of
// its connection. The rules meet where a head breaks several at once, and in list syntax
// (empty elements, case, padding) that the loopback tests do not vary.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "server/request_head.h"

namespace {

using kestrova::server::HeadVerdict;
using kestrova::server::RequestHead;
using Action = HeadVerdict::Action;

// Replies are compared whole, so any change of wording fails the table. The first three texts each
// name the rule that refused; kBadRequest is shared by the target rules here and by malformed
// heads in RefusalsOfUnreadHeads.
constexpr std::string_view kMissingHost = "400 Bad Request: missing required Host header";
constexpr std::string_view kTwoHosts = "400 Bad Request: too many Host headers";
constexpr std::string_view kBadCoding = "400 Bad Request: unsupported transfer coding";
constexpr std::string_view kBadRequest = "400 Bad Request";

// Rows fill these members by position, so a member inserted in the middle shifts the values of
// existing rows. Trailing members may be left out, but a row that sets a late one must write {}
// for those before it, as OptionsStarWithCodingOnHttp10 does to reach close_after.
struct HeadCase {
  const char* name;
  // Major times ten plus minor: 11 is HTTP/1.1, 10 is HTTP/1.0.
  unsigned version;
  std::string_view method;
  std::string_view target;
  // A list of pairs, not a map, because repeats and order are under test: TwoHosts needs both Host
  // fields, and the last Transfer-Encoding decides.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  Action action;
  std::string_view refusal = {};  // for refuse: the reply's text, always with status 400
  std::string_view path = {};     // for serve
  // Compared for serve and answer_options, not for refuse. The rows that expect true are HTTP/1.0
  // heads with a chunked coding.
  bool close_after = false;
  // Compared for serve alone. True needs HTTP/1.1 and the whole value to match, ignoring case and
  // padding: " 100-Continue\t" counts, "100-continue, x" does not, and that head is served all the
  // same.
  bool expect_continue = false;
};

// Rows that break two rules fix their order: Host, then coding, then target. POST * with gzip and
// no Host reports the missing Host; GET * with a Host and gzip reports the coding.
TEST(RequestHead, VerdictsOfParsedHeads) {
  // The coding rows turn on the last non-empty list element over all Transfer-Encoding fields,
  // which must be chunked. "chunked , \t,," passes since only empty elements follow, and so does
  // "chunked" followed by an empty field. " , ," is refused because it holds no coding at all,
  // "gzip;chunked" because a semicolon does not separate elements.
  const std::vector<HeadCase> cases = {
      {"PlainGet", 11, "GET", "/health", {{"Host", "a"}}, Action::serve, {}, "/health"},
      {"HostNameInAnyCase", 11, "GET", "/", {{"hOST", "a"}}, Action::serve, {}, "/"},
      {"NoHostOnHttp11", 11, "GET", "/", {{"Hostname", "a"}}, Action::refuse, kMissingHost},
      {"TwoHosts", 11, "GET", "/", {{"Host", "a"}, {"host", "a"}}, Action::refuse, kTwoHosts},
      {"NoHostOnHttp10", 10, "GET", "/", {}, Action::serve, {}, "/"},
      {"TwoHostsOnHttp10", 10, "GET", "/", {{"Host", "a"}, {"Host", "b"}}, Action::refuse,
       kTwoHosts},
      {"HostBeforeCoding", 11, "POST", "*", {{"Transfer-Encoding", "gzip"}}, Action::refuse,
       kMissingHost},
      {"CodingBeforeTarget", 11, "GET", "*", {{"Host", "a"}, {"Transfer-Encoding", "gzip"}},
       Action::refuse, kBadCoding},

      {"Chunked", 11, "POST", "/", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}},
       Action::serve, {}, "/"},
      {"ChunkedLast", 11, "POST", "/", {{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}},
       Action::serve, {}, "/"},
      {"ChunkedNotLast", 11, "POST", "/", {{"Host", "a"}, {"Transfer-Encoding", "chunked, gzip"}},
       Action::refuse, kBadCoding},
      {"ChunkedInAnyCase", 11, "POST", "/", {{"Host", "a"}, {"transfer-encoding", "CHUNKED"}},
       Action::serve, {}, "/"},
      {"EmptyElementsAfterChunked", 11, "POST", "/",
       {{"Host", "a"}, {"Transfer-Encoding", "chunked , \t,,"}}, Action::serve, {}, "/"},
      {"OnlyEmptyElements", 11, "POST", "/", {{"Host", "a"}, {"Transfer-Encoding", " , ,"}},
       Action::refuse, kBadCoding},
      {"GlueIsNotAList", 11, "POST", "/", {{"Host", "a"}, {"Transfer-Encoding", "gzip;chunked"}},
       Action::refuse, kBadCoding},
      {"LastFieldDecides", 11, "POST", "/",
       {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "identity"}},
       Action::refuse, kBadCoding},
      {"ChunkedInTheLastField", 11, "POST", "/",
       {{"Host", "a"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       Action::serve, {}, "/"},
      {"EmptyLastFieldKeepsTheLastCoding", 11, "POST", "/",
       {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", ""}},
       Action::serve, {}, "/"},
      {"CodingOnHttp10ClosesAfter", 10, "POST", "/", {{"Transfer-Encoding", "chunked"}},
       Action::serve, {}, "/", true},
      {"UnsupportedCodingOnHttp10", 10, "POST", "/", {{"Transfer-Encoding", "gzip"}},
       Action::refuse, kBadCoding},

      {"OptionsStar", 11, "OPTIONS", "*", {{"Host", "a"}}, Action::answer_options},
      {"OptionsStarWithCodingOnHttp10", 10, "OPTIONS", "*", {{"Transfer-Encoding", "chunked"}},
       Action::answer_options, {}, {}, true},
      {"StarWithGet", 11, "GET", "*", {{"Host", "a"}}, Action::refuse, kBadRequest},
      {"MethodCaseMatters", 11, "options", "*", {{"Host", "a"}}, Action::refuse, kBadRequest},
      {"BadEscape", 11, "GET", "/he%zzlth", {{"Host", "a"}}, Action::refuse, kBadRequest},
      {"NeitherOriginNorAbsolute", 11, "GET", "health", {{"Host", "a"}}, Action::refuse,
       kBadRequest},
      {"AbsoluteForm", 11, "GET", "http://example.test/a%20b?x=1", {{"Host", "a"}},
       Action::serve, {}, "/a b"},

      {"ExpectContinue", 11, "POST", "/", {{"Host", "a"}, {"Expect", "100-continue"}},
       Action::serve, {}, "/", false, true},
      {"ExpectInAnyCaseAndPadded", 11, "POST", "/", {{"Host", "a"}, {"expect", " 100-Continue\t"}},
       Action::serve, {}, "/", false, true},
      {"ExpectOnHttp10", 10, "POST", "/", {{"Expect", "100-continue"}}, Action::serve, {}, "/"},
      {"ExpectSomethingElse", 11, "POST", "/", {{"Host", "a"}, {"Expect", "100-continue, x"}},
       Action::serve, {}, "/"},
  };
  for (const HeadCase& c : cases) {
    // All rows share the assertions below, so without the name a failure would not tell which row
    // it came from.
    SCOPED_TRACE(c.name);
    RequestHead head(c.version, c.method, c.target);
    // Fields go in one by one in the row's order, and before the verdict is asked for, since it
    // depends on them.
    for (const auto& [name, value] : c.fields) head.add_field(name, value);
    const HeadVerdict verdict = head.verdict();
    // A wrong action ends the whole test, rows after it included, because the switch reads the
    // parts of the verdict that go with the expected action.
    ASSERT_EQ(verdict.action, c.action);
    switch (c.action) {
      case Action::refuse:
        EXPECT_EQ(verdict.refusal.status, 400);
        EXPECT_EQ(verdict.refusal.text, c.refusal);
        break;
      case Action::answer_options:
        EXPECT_EQ(verdict.close_after, c.close_after);
        break;
      case Action::serve:
        EXPECT_EQ(verdict.target.path, c.path);
        EXPECT_EQ(verdict.close_after, c.close_after);
        EXPECT_EQ(verdict.expect_continue, c.expect_continue);
        break;
    }
  }
}

TEST(RequestHead, AbsoluteFormKeepsTheQueryAsSent) {
  // The upper-case scheme must be recognised too. The text has to outlive head and verdict, as the
  // final check compares addresses within it: '?' is at index 22, so the query must begin at index
  // 23.
  constexpr std::string_view target = "HTTP://example.test/v1?voice=a%20b&x";
  RequestHead head(11, "GET", target);
  head.add_field("Host", "example.test");
  const HeadVerdict verdict = head.verdict();
  ASSERT_EQ(verdict.action, Action::serve);
  EXPECT_EQ(verdict.target.path, "/v1");
  // Unlike the path, the query keeps its %20 and the bare "&x".
  EXPECT_EQ(verdict.target.raw_query, "voice=a%20b&x");
  // A view into the head's own text, which the handler reads for the whole exchange.
  EXPECT_EQ(verdict.target.raw_query.data(), target.data() + target.find('?') + 1);
}

// A head that did not parse: a malformed one is told so, but a client that stopped sending
// or ran out of time is not written to.
TEST(RequestHead, RefusalsOfUnreadHeads) {
  namespace http = boost::beast::http;
  namespace asio = boost::asio;
  using kestrova::server::Refusal;
  // An error_code carries its category with its value, so one table can mix parser and socket
  // errors.
  struct UnreadCase {
    boost::system::error_code error;
    std::optional<Refusal> refusal;
  };
  const Refusal too_large{431, "431 Request Header Fields Too Large"};
  const Refusal malformed{400, kBadRequest};
  // The error's category alone does not settle the answer: end_of_stream and partial_message are
  // HTTP parser errors like bad_method, yet expect no reply, as the socket errors do.
  const std::vector<UnreadCase> cases = {
      {http::error::header_limit, too_large},
      {http::error::bad_method, malformed},
      {http::error::bad_target, malformed},
      {http::error::bad_version, malformed},
      {http::error::bad_field, malformed},
      {http::error::bad_content_length, malformed},
      {http::error::bad_transfer_encoding, malformed},
      {http::error::end_of_stream, std::nullopt},
      {http::error::partial_message, std::nullopt},
      {asio::error::timed_out, std::nullopt},
      {asio::error::eof, std::nullopt},
      {asio::error::connection_reset, std::nullopt},
      {asio::error::operation_aborted, std::nullopt},
  };
  for (const UnreadCase& c : cases) {
    SCOPED_TRACE(c.error.message());
    const auto refusal = kestrova::server::refusal_of_unread_head(c.error);
    // Once both sides agree on having a value, the single check below is enough to make both
    // dereferences valid.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, c.refusal->status);
    EXPECT_EQ(refusal->text, c.refusal->text);
  }
}

}  // namespace
