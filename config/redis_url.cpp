// The Redis URL parser and the masked form of an endpoint for the log.
#include "config/redis_url.h"

#include "common/percent_decode.h"
#include "config/parse.h"

namespace kestrova::config {

namespace {

Error bad(std::string_view what) {
  return make_error("KESTROVA_REDIS_URL is not a valid Redis URL: " + std::string(what));
}

}  // namespace

// Shows the user but only the presence of a password, not its length: user "app" with a password
// gives app:***@, a password alone gives :***@.
std::string RedisEndpoint::masked() const {
  std::string credentials;
  if (!user.empty() || !password.empty()) {
    credentials = user + (password.empty() ? "" : ":***") + "@";
  }
  if (!socketPath.empty()) return "unix://" + credentials + socketPath;
  // The parser strips the brackets of an IPv6 host, so they are put back here; without them ::1
  // and port 6379 would run together.
  const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "redis://" + credentials + shown_host + ":" + std::to_string(port) + "/" +
         std::to_string(db);
}

Result<RedisEndpoint> parseRedisUrl(std::string_view url) {
  RedisEndpoint endpoint;
  constexpr std::string_view kUnix = "unix://";
  constexpr std::string_view kRedis = "redis://";
  if (url.substr(0, kUnix.size()) == kUnix) {
    std::string_view path = url.substr(kUnix.size());
    // The rest of a unix URL is the path exactly as written: nothing is percent-decoded, no
    // credentials are split off, and db stays 0.
    if (path.empty() || path.front() != '/') return bad("a unix URL needs an absolute path");
    if (path.find_first_of("?#") != std::string_view::npos) return bad("unexpected query");
    endpoint.socketPath = std::string(path);
    return endpoint;
  }
  if (url.substr(0, kRedis.size()) != kRedis) return bad("the scheme must be redis:// or unix://");
  std::string_view rest = url.substr(kRedis.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return bad("unexpected query");

  const auto slash = rest.find('/');
  // With no slash, slash is npos and substr takes the whole rest, so "host:6380" is all authority.
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      const auto parsed = parseIntegerIn(db, 0, 1 << 30);
      if (!parsed) return bad("the database must be a number");
      endpoint.db = *parsed;
    }
  }
  // The last '@' ends the credentials; a password may itself hold '@' only percent-encoded.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    // The split at the first ':' comes before decoding, so an encoded %3A in the user is part of
    // the name and not the separator. Any later ':' belongs to the password.
    auto user = percent_decode(userinfo.substr(0, colon));
    auto password = percent_decode(colon == std::string_view::npos ? std::string_view{}
                                                                   : userinfo.substr(colon + 1));
    if (!user || !password) return bad("bad percent escape in the credentials");
    if (colon == std::string_view::npos) {
      // redis://secret@host: a lone word is the password, as Redis clients read it.
      endpoint.password = std::move(*user);
    } else {
      endpoint.user = std::move(*user);
      endpoint.password = std::move(*password);
    }
  }
  std::string_view port_text;
  // A bracketed host is cut at ']' first, because its own colons would be taken for the port's:
  // [::1]:6380 gives host ::1 and port text 6380.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 host");
    endpoint.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after the host");
      port_text = after.substr(1);
      if (port_text.empty()) return bad("empty port");
    }
  } else {
    // An IPv6 address without brackets is cut at its first colon: 2001:db8::1 leaves the port text
    // db8::1, which is refused below as no number.
    const auto colon = authority.find(':');
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return bad("empty port");
    }
  }
  if (endpoint.host.empty()) return bad("no host");
  if (endpoint.host.find_first_of(" \t/@") != std::string::npos) return bad("bad host");
  // Empty here means that no port was given, and 6379 stays; "host:" with nothing after the colon
  // was refused above.
  if (!port_text.empty()) {
    const auto port = parseIntegerIn(port_text, 1, 65535);
    if (!port) return bad("the port must be a number from 1 to 65535");
    endpoint.port = *port;
  }
  return endpoint;
}

}  // namespace kestrova::config
