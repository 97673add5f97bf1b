// Strict decoder for the standard base64 alphabet of RFC 4648 ("A"-"Z", "a"-"z", "0"-"9", "+",
// "/") with required "=" padding. Carriage returns and line feeds anywhere in the text are
// skipped; the unused low bits of the last group may be non-zero. Errors name the offset of
// the offending input byte ("illegal base64 data at input byte 12").
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrova::backend {

// Appends the decoded bytes of `text` to `out`; on failure `out` keeps its previous contents.
[[nodiscard]] Status base64DecodeAppend(std::string_view text, std::string& out);

// The decoded bytes of `text`.
Result<std::string> base64Decode(std::string_view text);

// The padded standard encoding of `bytes` (used to build test and benchmark streams).
std::string base64Encode(std::string_view bytes);

}  // namespace kestrova::backend
