#include "server/http_types.h"

#include <algorithm>

namespace kestrova::server {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equal_ignoring_case(n, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equal_ignoring_case(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

Awaitable<Status> ResponseWriter::write_gathered(std::span<const std::string_view> pieces) {
  if (pieces.size() == 1) co_return co_await write(pieces.front());
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  std::string body;
  body.reserve(size);
  for (const auto piece : pieces) body += piece;
  co_return co_await write(body);
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equal_ignoring_case(f.first, name); });
}

}  // namespace kestrova::server
