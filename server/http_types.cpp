/*
 * Implements the header list and the fallback behaviour of response writers. Headers keeps all
 * text in one string with slots pointing into it; removal drops the slot at once and the text
 * later. The writer defaults reduce a gathered write to write() and refuse chunks.
 */
#include "server/http_types.h"

namespace kestrova::server {

// Folds only ASCII letters, whatever the locale; other bytes must match exactly.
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
  // An absent field and one with an empty value look alike here; has() tells them apart.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Field field = (*this)[i];
    if (equal_ignoring_case(field.name, name)) return field.value;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (equal_ignoring_case((*this)[i].name, name)) return true;
  }
  return false;
}

// The field moves to the end of the list. Neither argument may view this list's own text, which
// remove() may compact and add() may reallocate.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (slots_.empty()) {
    // Room for a usual reply's fields at once, so that adding them never reallocates.
    slots_.reserve(8);
    text_.reserve(256);
  }
  // The offset is taken before the text grows: "Vary" with "Accept" in an empty list gives 0, 4,
  // 6, and the next field starts at 10.
  slots_.push_back(Slot{text_.size(), name.size(), value.size()});
  text_ += name;
  text_ += value;
}

Awaitable<Status> ResponseWriter::write_gathered(std::span<const std::string_view> pieces) {
  if (pieces.size() == 1) co_return co_await write(pieces.front());
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  // Lives in the coroutine frame, so the view given to write() holds until the write ends.
  std::string body;
  body.reserve(size);
  for (const auto piece : pieces) body += piece;
  co_return co_await write(body);
}

Awaitable<Status> ResponseWriter::write_chunk(std::span<const std::string_view> pieces) {
  (void)pieces;
  co_return make_error("http: this writer cannot send a chunked reply");
}

Awaitable<Status> ResponseWriter::end_chunks() {
  co_return make_error("http: this writer cannot send a chunked reply");
}

void Headers::remove(std::string_view name) {
  std::erase_if(slots_, [&](const Slot& slot) {
    if (!equal_ignoring_case(std::string_view(text_).substr(slot.at, slot.name_size), name)) {
      return false;
    }
    dead_bytes_ += slot.name_size + slot.value_size;
    return true;
  });
  // Text of removed fields is dropped once it outweighs the live text, so that setting one
  // header over and over cannot grow the list without bound.
  if (dead_bytes_ > 256 && dead_bytes_ * 2 > text_.size()) {
    std::string kept;
    kept.reserve(text_.size() - dead_bytes_);
    for (Slot& slot : slots_) {
      const std::size_t at = kept.size();
      kept.append(text_, slot.at, slot.name_size + slot.value_size);
      // Changed only after the copy, which still needs the old offset.
      slot.at = at;
    }
    text_ = std::move(kept);
    dead_bytes_ = 0;
  }
}

}  // namespace kestrova::server
