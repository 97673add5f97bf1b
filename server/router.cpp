#include "server/router.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "server/replies.h"

namespace kestrova::server {

namespace {

namespace urls = boost::urls;

// What a Location path may carry as it is: RFC 3986 path characters and "/". The rest
// (controls, backslash, "%", spaces, every non-ASCII byte) is percent-encoded.
constexpr urls::grammar::lut_chars kPathChars = urls::pchars + '/';
// The query characters. The raw query also keeps its escapes ("%"), which Boost.URL's encoder
// would encode again, so the query has its own loop.
constexpr urls::grammar::lut_chars kQueryChars = urls::pchars + '/' + '?';

void append_raw_query(std::string& out, std::string_view raw_query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : raw_query) {
    if (c == '%' || kQueryChars(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
}

}  // namespace

std::string redirect_location(std::string_view canonical, std::string_view raw_query) {
  std::string location = urls::encode(canonical, kPathChars);
  // Two slashes at the start would make a network-path reference, another host: the
  // canonical form never has them, and this keeps it so.
  while (location.size() > 1 && location[0] == '/' && location[1] == '/') location.erase(0, 1);
  if (location.empty() || location[0] != '/') location.insert(0, 1, '/');
  if (!raw_query.empty()) {
    location += '?';
    append_raw_query(location, raw_query);
  }
  return location;
}

std::string canonical_path(std::string_view path) {
  if (path.empty()) return "/";
  const bool trailing_slash = path.back() == '/';
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view segment = path.substr(start, i - start);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (const auto segment : segments) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  if (trailing_slash) out += '/';
  return out;
}

void Router::use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
}

void Router::handle(std::string path, std::vector<std::string> methods, Handler handler) {
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  routes_.push_back(Route{std::move(path), std::move(methods), std::move(handler)});
}

Awaitable<void> Router::serve(ResponseWriter& w, Request& r) const {
  const std::string canonical = canonical_path(r.path());
  if (canonical != r.path()) {
    w.header().set("Location", redirect_location(canonical, r.raw_query()));
    w.write_header(301);
    co_return;
  }
  bool path_known = false;
  for (const auto& route : routes_) {
    if (route.path != r.path()) continue;
    path_known = true;
    if (std::find(route.methods.begin(), route.methods.end(), r.method()) != route.methods.end()) {
      co_await route.handler(w, r);
      co_return;
    }
  }
  if (path_known) {
    w.write_header(405);
    co_return;
  }
  co_await plain_text_error(w, "404 page not found", 404);
}

}  // namespace kestrova::server
