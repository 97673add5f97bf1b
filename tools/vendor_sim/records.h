// The newline-delimited JSON records of the simulated speech stream, built with Boost.JSON so
// that they do not share code with the service's own JSON writer. Each function returns one
// line without its line ending. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/vendor_sim/word_times.h"

namespace kestrova::vendor_sim {

// Standard base64 (RFC 4648) with "=" padding.
std::string base64(std::string_view bytes);

inline constexpr std::int64_t kEndCode = 20000000;
inline constexpr std::int64_t kFailureCode = 55000001;

// {"code":0,"data":B64,"message":"","reqid":ID,"sequence":N}; with `pad` set, an extra
// member "pad" holding that many "x" characters is added at the end.
std::string audio_record(std::string_view data_base64, std::string_view request_id,
                         std::int64_t sequence, std::optional<std::size_t> pad = std::nullopt);

// {"code":0,"sentence":"{\"text\":TEXT}","sequence":N}
std::string sentence_record(std::string_view text, std::int64_t sequence);

// The sentence record of a request that asks for word times, in the vendor's object form:
// {"code":0,"message":"","data":null,"reqid":ID,"sequence":N,"sentence":{"text":TEXT,
// "phonemes":[],"words":[{"word":W,"startTime":S,"endTime":E,"confidence":0.9},...]}},
// the times in seconds written as decimals ("0.05", never "5E-2").
std::string timed_sentence_record(const TimedSentence& sentence, std::string_view request_id,
                                  std::int64_t sequence);

// {"code":0,"data":B64,"sentence":"{\"text\":TEXT}","sequence":N}
std::string audio_and_sentence_record(std::string_view data_base64, std::string_view text,
                                      std::int64_t sequence);

enum class UsageForm { kAbsent, kNull, kValue };

// {"code":20000000,"message":"ok"[,"data":B64][,"usage":null|{"text_words":N}]}
std::string end_record(UsageForm usage, std::int64_t text_words,
                       std::optional<std::string_view> data_base64 = std::nullopt);

// {"code":55000001,"message":TEXT}
std::string failure_record(std::string_view message);

// {"code":0,"event":352,"data":B64}: "event" is a number here, which the client cannot decode.
std::string numeric_event_record(std::string_view data_base64);

// The same audio record as audio_record() laid out over several lines ("{", one member a line,
// "}"), so that no single line of it is a JSON value.
std::string pretty_audio_record(std::string_view data_base64, std::string_view request_id,
                                std::int64_t sequence, std::string_view line_end);

}  // namespace kestrova::vendor_sim
