// Strict decoder for the standard base64 alphabet of RFC 4648 ("A"-"Z", "a"-"z", "0"-"9", "+",
// "/") with required "=" padding. Carriage returns and line feeds anywhere in the text are
// skipped; the unused low bits of the last group may be non-zero. Errors name the offset of
// the offending input byte ("illegal base64 data at input byte 12").
// Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrova::backend {

// Appends the decoded bytes of `text` to `out`; on failure `out` keeps its previous contents.
[[nodiscard]] Status base64DecodeAppend(std::string_view text, std::string& out);

// The bytes base64DecodeInto may write for `size` characters of text: the largest result,
// plus what the block decoders write past its end.
constexpr std::size_t base64DecodeRoom(std::size_t size) { return size / 4 * 3 + 32; }

// Decodes `text` into `out`, which has base64DecodeRoom(text.size()) bytes; the decoded
// length. On failure the bytes of `out` are unspecified.
[[nodiscard]] Result<std::size_t> base64DecodeInto(std::string_view text, char* out);

// The decoded bytes of `text`.
Result<std::string> base64Decode(std::string_view text);

// The padded standard encoding of `bytes` (used to build test and benchmark streams).
std::string base64Encode(std::string_view bytes);

}  // namespace kestrova::backend
