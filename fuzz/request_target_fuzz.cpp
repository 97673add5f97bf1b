// Fuzz target for the request target: percent-decoding and the split into path and query
// (server/target), the router's canonical path, and the router's answer for the result. The
// first input byte picks the method, the rest is the target. References written here from the
// rules: a plain decoder, a plain splitter, the canonical form computed by rewriting
// ("//" to "/", "/./" to "/", "/x/../" to "/", a leading "/../" to "/") until nothing changes,
// and a plain percent-encoder for the redirect's Location.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "server/router.h"
#include "server/target.h"
#include "tests/support/fake_exchange.h"

namespace {

using kestrova::testing::FakeRequest;
using kestrova::testing::FakeWriter;

// The precision bounds the print, since a string_view need not end in a zero byte.
[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "request_target_fuzz: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// The place of the character in either table is its value, so 'b' and 'B' both give 11; anything
// else gives -1.
int hex_digit(char c) {
  static constexpr std::string_view kLower = "0123456789abcdef";
  static constexpr std::string_view kUpper = "0123456789ABCDEF";
  if (const auto at = kLower.find(c); at != std::string_view::npos) return static_cast<int>(at);
  if (const auto at = kUpper.find(c); at != std::string_view::npos) return static_cast<int>(at);
  return -1;
}

// One pass, and decoded bytes are not read again: "%252F" gives "%2F", not "/". A '+' stays a '+'.
// A malformed escape refuses the whole text.
std::optional<std::string> reference_decode(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '%') {
      out += raw[i++];
      continue;
    }
    // Checked before the two digits are indexed: "%4" at the end has only two characters left and
    // is refused.
    if (raw.size() - i < 3) return std::nullopt;
    const int hi = hex_digit(raw[i + 1]);
    const int lo = hex_digit(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" has hi 2 and lo 15, so 2 << 4 | 15 is 47, the slash.
    out += static_cast<char>(hi << 4 | lo);
    i += 3;
  }
  return out;
}

struct Split {
  std::string path;
  std::string query;
};

std::optional<Split> reference_split(std::string_view target) {
  std::string lowered(target.substr(0, 8));
  for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string_view rest;
  std::size_t scheme = 0;
  if (lowered.rfind("http://", 0) == 0) scheme = 7;
  if (lowered.rfind("https://", 0) == 0) scheme = 8;
  if (scheme > 0) {
    const std::string_view after = target.substr(scheme);
    const auto end_of_host = after.find_first_of("/?");
    rest = end_of_host == std::string_view::npos ? std::string_view() : after.substr(end_of_host);
  } else if (!target.empty() && target[0] == '/') {
    rest = target;
  } else {
    return std::nullopt;
  }
  Split split;
  const auto question = rest.find('?');
  // The cut comes before the decoding, so an encoded question mark stays in the path: "/a%3Fb?c"
  // gives "/a?b" and "c".
  auto path = reference_decode(rest.substr(0, question));
  if (!path) return std::nullopt;
  split.path = *path;
  if (question != std::string_view::npos) split.query = std::string(rest.substr(question + 1));
  return split;
}

// One pass of every rewriting rule; true when something changed.
bool rewrite_once(std::string& s) {
  std::string out;
  bool changed = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::string_view rest = std::string_view(s).substr(i);
    // Only the first slash is dropped; the second may begin the next match, so "///" shrinks to
    // "/" in one pass.
    if (rest.rfind("//", 0) == 0) {
      i += 1;
      changed = true;
      continue;
    }
    if (rest.rfind("/./", 0) == 0) {
      i += 2;
      changed = true;
      continue;
    }
    // Only at the very start is there no segment for ".." to remove. "/../../a/" loses one "/.."
    // in this pass and the other in the next.
    if (i == 0 && rest.rfind("/../", 0) == 0) {
      i += 3;
      changed = true;
      continue;
    }
    if (rest.size() > 1 && rest[0] == '/') {
      const auto next = rest.find('/', 1);
      if (next != std::string_view::npos) {
        // For "/a/../b/" next is 2 and the segment is "a", so i moves by 5 and "/b/" remains. A
        // ".." must not count as a segment here, or "/../../" would cancel itself.
        const std::string_view segment = rest.substr(1, next - 1);
        if (segment != ".." && segment != "." && rest.substr(next).rfind("/../", 0) == 0) {
          i += next + 3;
          changed = true;
          continue;
        }
      }
    }
    out += s[i++];
  }
  s = out;
  // Every rule skips at least one byte, so a pass that reports a change has shortened the text and
  // the caller's loop must end.
  return changed;
}

// Slashes are put at both ends so that the first and last segments match the rules too: "a/.."
// becomes "/a/../" and then "/".
std::string reference_canonical(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailing_slash = path.back() == '/';
  // Appended, not built with operator+: GCC 12 warns falsely (-Wrestrict) about the latter.
  std::string s;
  s.reserve(path.size() + 2);
  s += '/';
  s += path;
  s += '/';
  while (rewrite_once(s)) {
  }
  // Takes back the added slash: "/a" goes through "//a/" and "/a/" to "/a". The root keeps its
  // only slash.
  if (!trailing_slash && s.size() > 1) s.pop_back();
  return s;
}

// The slash is added after the "//" test, which "/a/" would otherwise fail; it lets a last "." or
// ".." be found, as in "/a/..".
bool canonical_shape(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  std::string with_end(p);
  with_end += '/';
  return with_end.find("/./") == std::string::npos && with_end.find("/../") == std::string::npos;
}

// RFC 3986 path characters (pchar) and "/"; the query's raw text also keeps "?" and "%".
constexpr std::string_view kPathChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
// The query was never decoded, so encoding its '%' would escape it twice. The path was decoded, so
// a '%' in it must become "%25".
constexpr std::string_view kQueryChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/?%";

std::string reference_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // A negative char would index outside kHex. Byte 0xC3 gives digits 12 and 3, "%C3".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// Built on the first call and shared by all inputs. One route ends in a slash and the other does
// not, each with a single method, so wrong methods and wrong slashes can both occur.
const kestrova::server::Router& router() {
  static const kestrova::server::Router instance = [] {
    kestrova::server::Router r;
    // Each handler writes the letter of its own path, which check_router takes from the path as
    // the expected body.
    r.handle("/a", {"GET"},
             [](kestrova::server::ResponseWriter& w, kestrova::server::Request&)
                 -> kestrova::server::Awaitable<void> { (void)co_await w.write("a"); });
    r.handle("/b/", {"POST"},
             [](kestrova::server::ResponseWriter& w, kestrova::server::Request&)
                 -> kestrova::server::Awaitable<void> { (void)co_await w.write("b"); });
    return r;
  }();
  return instance;
}

// A path that is not canonical must be redirected whatever the method or route, so POST to "//a"
// also expects 301. Only a canonical path is checked against the two routes.
void check_router(const std::string& method, const std::string& path, const std::string& query) {
  FakeRequest request;
  request.method_text = method;
  request.path_text = path;
  request.query_text = query;
  FakeWriter writer;
  kestrova::testing::run_to_end(router().serve(writer, request));
  const std::string canonical = kestrova::server::canonical_path(path);
  if (canonical != path) {
    std::string location = reference_encode(canonical, kPathChars);
    // Appended, not built with operator+: GCC 12 at -O3 warns falsely (-Wrestrict) about that.
    if (!query.empty()) {
      location += '?';
      location += reference_encode(query, kQueryChars);
    }
    const std::string_view sent = writer.sent_headers().get("Location");
    if (writer.status() != 301 || sent != location || !writer.body().empty()) {
      fail("not the redirect to the canonical path", path);
    }
    // Read by a browser, the Location must name a path on this host, nothing else.
    if (sent.empty() || sent[0] != '/' ||
        (sent.size() > 1 && (sent[1] == '/' || sent[1] == '\\'))) {
      fail("a Location that leaves this host", path);
    }
    // Decoding can put a line feed or a space into the path, and a raw line feed would end the
    // header.
    for (const char c : sent) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ||
          c == '\\') {
        fail("a Location byte that is not encoded", path);
      }
    }
    // A '?' of the path itself is sent as "%3F", so the first one in the Location starts the
    // query.
    if (reference_decode(sent.substr(0, sent.find('?'))) != canonical) {
      fail("a Location that does not decode to the canonical path", path);
    }
    return;
  }
  // Routes match exactly: "/a/" and "/b" stay at 404.
  int status = 404;
  std::string body = "404 page not found\n";
  if (path == "/a" || path == "/b/") {
    // Method names are case-sensitive, and HEAD is not implied by GET: both "get" and HEAD on "/a"
    // expect 405.
    const bool allowed = (path == "/a" && method == "GET") || (path == "/b/" && method == "POST");
    status = allowed ? 200 : 405;
    body = allowed ? path.substr(1, 1) : "";
  }
  if (writer.status() != status || writer.body() != body) fail("a wrong router answer", path);
  if (status != 301 && writer.sent_headers().has("Location")) fail("a stray Location", path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string kMethods[] = {"GET", "POST", "HEAD", "get"};
  const std::string& method = kMethods[data[0] % 4];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The whole target is decoded, host and query included, so the decoders also meet bytes that the
  // split would cut away. Two refusals compare equal.
  const auto decoded = kestrova::server::decode_path(target);
  if (decoded != reference_decode(target)) fail("percent-decoding differs", target);

  const auto parsed = kestrova::server::parse_target(target);
  const auto expected = reference_split(target);
  // Acceptance must agree first, since expected is dereferenced below on the strength of parsed
  // alone.
  if (parsed.has_value() != expected.has_value()) fail("target accepted differently", target);
  if (!parsed) return 0;
  if (parsed->path != expected->path || parsed->raw_query != expected->query) {
    fail("target split differently", target);
  }

  const std::string& path = parsed->path;
  const std::string canonical = kestrova::server::canonical_path(path);
  // These properties need no reference, so they also cover paths too long for the rewriting.
  if (!canonical_shape(canonical)) fail("a canonical path that is not canonical", path);
  if (kestrova::server::canonical_path(canonical) != canonical) fail("not idempotent", path);
  if (canonical_shape(path) && canonical != path) fail("a canonical path was changed", path);
  // The root is exempt: "/a/.." has no trailing slash, yet its canonical path "/" ends in one.
  if (canonical != "/" && !path.empty() && (canonical.back() == '/') != (path.back() == '/')) {
    fail("the trailing slash was not kept", path);
  }
  // The rewriting reference is quadratic at worst: keep it to paths of ordinary size.
  if (path.size() <= 4096 && reference_canonical(path) != canonical) {
    fail("canonical path differs from the rewriting", path);
  }
  check_router(method, path, expected->query);
  return 0;
}
