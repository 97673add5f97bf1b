// The request router: exact paths (case-sensitive, on the decoded path), exact method lists,
// routes tried in registration order, a middleware chain around matched routes only (the
// first installed is the outermost), and the router's own replies: 301 to the canonical path,
// 404 "404 page not found", 405 with an empty body. Set up during start-up on one thread;
// afterwards `serve` may run on any number of request tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http_types.h"

namespace kestrova::server {

// The canonical form of a URL path: "/" for an empty path, a leading "/" added, runs of
// slashes joined, "." segments removed, ".." removing the segment before it, and a trailing
// "/" kept.
std::string canonical_path(std::string_view path);

// The Location of the redirect to `canonical` (a decoded path): the path percent-encoded
// outside RFC 3986's path characters, so that no backslash, control or non-ASCII byte reaches
// the header, and it never starts with two slashes or a slash and a backslash (which browsers
// follow to another host); then the raw query, its bytes outside the query characters encoded.
std::string redirect_location(std::string_view canonical, std::string_view raw_query);

class Router {
 public:
  // Middlewares wrap the routes registered after them, the first installed outermost.
  void use(Middleware middleware);
  void handle(std::string path, std::vector<std::string> methods, Handler handler);

  Awaitable<void> serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string path;
    std::vector<std::string> methods;
    Handler handler;  // with the middlewares applied
  };
  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
};

}  // namespace kestrova::server
