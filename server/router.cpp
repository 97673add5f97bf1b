#include "server/router.h"

#include <algorithm>

#include "server/replies.h"

namespace kestrova::server {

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
    std::string location = canonical;
    if (!r.raw_query().empty()) {
      location += '?';
      location += r.raw_query();
    }
    w.header().set("Location", location);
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
