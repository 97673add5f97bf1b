// Word times for the sentence records of a request that asks for them: the spoken text cut
// into sentences and words, spread over the samples of the audio that is sent. Pure; safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::vendor_sim {

// Where the sentence records go; the request chooses with req_params.audio_params.
enum class WordLayout {
  kNone,         // neither asked: one sentence record of the text, in string form, after the audio
  kPerSentence,  // enable_timestamp (1.0): each sentence's record right after its audio
  kLater,        // enable_subtitle (2.0): each sentence's record after a later audio record
};

// The sentences of `text`: cut after a run of . ! ? that ends the text or is followed by a
// blank, and after 。！？ wherever they stand; trimmed, blank ones left out. One sentence
// (possibly empty) when there is nothing to cut.
std::vector<std::string> split_sentences(std::string_view text);

// The words of `text`: runs between blanks, where every Han character and kana is a word of
// its own, and punctuation stays with the word before it ("你好，" gives "你", "好，").
std::vector<std::string> split_words(std::string_view text);

struct TimedWord {
  std::string word;
  std::int64_t start_ms = 0;  // from the start of the session
  std::int64_t end_ms = 0;
};

struct TimedSentence {
  std::string text;
  std::int64_t end_sample = 0;  // the sentence's audio ends before this sample
  std::vector<TimedWord> words;
};

// The sentences of `text` over `samples` samples at `sample_rate`: each sentence gets a share
// proportional to its characters, and each word within it a share proportional to its own.
// Times are whole milliseconds rounded down, so no time passes the end of the audio.
std::vector<TimedSentence> time_sentences(std::string_view text, std::int64_t samples,
                                          std::uint32_t sample_rate);

}  // namespace kestrova::vendor_sim
