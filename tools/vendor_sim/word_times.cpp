/*
 * Cuts a text into sentences and words and gives each a stretch of the audio in proportion to its
 * characters. time_sentences drives the work: split_sentences cuts the text, split_words cuts each
 * sentence, and characters_of supplies the weights. The cutting and counting step through the text
 * with decode_at, so in valid UTF-8 no cut lands inside a character. No state is kept between
 * calls.
 */
#include "tools/vendor_sim/word_times.h"

#include <algorithm>

namespace kestrova::vendor_sim {
namespace {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 1;  // bytes of UTF-8
};

// The text arrived in a JSON string, so it is valid UTF-8; a stray byte counts as one
// character all the same.
CodePoint decode_at(std::string_view text, std::size_t at) {
  // `at` must be below text.size(). The lead byte gives the length and the top bits, and each
  // later byte adds six: E3 80 82 becomes 3, then 0xc0, then 0x3002.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t value = lead;
  if (lead >= 0xf0) {
    length = 4;
    value = lead & 0x07;
  } else if (lead >= 0xe0) {
    length = 3;
    value = lead & 0x0f;
  } else if (lead >= 0xc0) {
    length = 2;
    value = lead & 0x1f;
  }
  // A sequence cut off by the end of the text counts as one byte, which keeps the loop below
  // inside the view.
  if (at + length > text.size()) return {lead, 1};
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
  }
  return {value, length};
}

std::int64_t characters_of(std::string_view text) {
  std::int64_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += decode_at(text, at).length) ++count;
  return count;
}

bool is_blank_code(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0 || c == 0x3000;
}

// Han characters and kana: written without blanks, so each is a word.
bool is_word_character(char32_t c) {
  return (c >= 0x3040 && c <= 0x30ff) || (c >= 0x3400 && c <= 0x4dbf) ||
         (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xf900 && c <= 0xfaff) ||
         (c >= 0x20000 && c <= 0x3ffff);
}

// The range after 0x3000 leaves out 0x3000 itself, which is_blank_code treats as a blank.
bool is_punctuation(char32_t c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~') || (c >= 0x2010 && c <= 0x205e) || (c > 0x3000 && c <= 0x303f) ||
         (c >= 0xff01 && c <= 0xff0f) || (c >= 0xff1a && c <= 0xff20) ||
         (c >= 0xff3b && c <= 0xff40) || (c >= 0xff5b && c <= 0xff65);
}

// Brackets and quotes that open: they begin the word they stand before.
bool is_opening(char32_t c) {
  return c == '(' || c == '[' || c == '{' || c == 0x2018 || c == 0x201c || c == 0x3008 ||
         c == 0x300a || c == 0x300c || c == 0x300e || c == 0x3010 || c == 0x3014 || c == 0xff08 ||
         c == 0xff3b || c == 0xff5b;
}

bool is_ascii_stop(char32_t c) {
  return c == '.' || c == '!' || c == '?';
}

bool is_wide_stop(char32_t c) {
  return c == 0x3002 || c == 0xff01 || c == 0xff1f;  // 。！？
}

std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint c = decode_at(text, begin);
    if (!is_blank_code(c.value)) break;
    begin += c.length;
  }
  // `end` moves only past a character that is not blank, so inner blanks stay and trailing ones
  // fall away. A text of blanks gives an empty view.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const CodePoint c = decode_at(text, at);
    at += c.length;
    if (!is_blank_code(c.value)) end = at;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> sentences;
  const auto keep = [&](std::string_view piece) {
    const std::string_view sentence = trimmed(piece);
    if (!sentence.empty()) sentences.emplace_back(sentence);
  };
  std::size_t start = 0;
  std::size_t at = 0;
  // Every pass moves `at` on by at least one character.
  while (at < text.size()) {
    CodePoint c = decode_at(text, at);
    if (!is_ascii_stop(c.value) && !is_wide_stop(c.value)) {
      at += c.length;
      continue;
    }
    bool wide = false;
    // Takes the whole run, so "?!" is cut once, after its last mark. Afterwards `c` is the
    // character behind the run, or still the last stop at the end of the text, which is why the
    // test below also looks at `at`.
    while (at < text.size() && (is_ascii_stop(c.value) || is_wide_stop(c.value))) {
      wide = wide || is_wide_stop(c.value);
      at += c.length;
      if (at < text.size()) c = decode_at(text, at);
    }
    // "3.14" and "example.com" go on; a full stop before a blank or the end does not.
    if (wide || at >= text.size() || is_blank_code(c.value)) {
      keep(text.substr(start, at - start));
      start = at;
    }
  }
  keep(text.substr(start));
  // An empty or blank text still yields one empty sentence, so time_sentences always has a last
  // sentence to end at `samples`.
  if (sentences.empty()) sentences.emplace_back(trimmed(text));
  return sentences;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool after_word_character = false;  // `word` is a Han character or kana (and its punctuation)
  bool only_punctuation = true;       // `word` holds nothing but punctuation, or nothing
  const auto flush = [&] {
    // The moved-from string has no specified content, so the clear() below is needed before `word`
    // is used again.
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
    after_word_character = false;
    only_punctuation = true;
  };
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = decode_at(text, at);
    const std::string_view bytes = text.substr(at, c.length);
    at += c.length;
    if (is_blank_code(c.value)) {
      flush();
      continue;
    }
    // Tested before is_punctuation, which matches these characters too and would attach them to
    // the word before. Openers in a row stay together.
    if (is_opening(c.value)) {
      if (!only_punctuation) flush();
      word += bytes;
      continue;
    }
    // `only_punctuation` stays as it is: marks after a word join it, and leading marks wait for
    // the next word. Between blanks they form a word of their own.
    if (is_punctuation(c.value)) {
      word += bytes;
      continue;
    }
    // Punctuation that came first (an opening quote or bracket) goes with this word.
    const bool word_character = is_word_character(c.value);
    // "AI模型" gives "AI", "模", "型": a cut falls on either side of a word character, while "don't"
    // stays whole.
    if (!only_punctuation && (word_character || after_word_character)) flush();
    word += bytes;
    after_word_character = word_character;
    only_punctuation = false;
  }
  flush();
  return words;
}

std::vector<TimedSentence> time_sentences(std::string_view text, std::int64_t samples,
                                          std::uint32_t sample_rate) {
  const std::vector<std::string> sentences = split_sentences(text);
  std::int64_t all_characters = 0;
  for (const auto& sentence : sentences) all_characters += characters_of(sentence);
  const auto ms = [&](std::int64_t sample) {
    // Multiplies before dividing, so that 1200 samples at 24000 Hz give 50 ms and not 0.
    return sample_rate == 0 ? 0 : sample * 1000 / static_cast<std::int64_t>(sample_rate);
  };

  std::vector<TimedSentence> timed;
  std::int64_t characters_before = 0;
  std::int64_t sentence_start = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    TimedSentence sentence;
    sentence.text = sentences[i];
    characters_before += characters_of(sentences[i]);
    // Shares come from the running total, so rounding does not add up. For "Hi. Yes!" over 24000
    // samples the first sentence ends at 24000 * 3 / 7 = 10285, and the last takes the rest.
    sentence.end_sample = i + 1 == sentences.size() || all_characters == 0
                              ? samples
                              : samples * characters_before / all_characters;
    const std::int64_t span = sentence.end_sample - sentence_start;

    const std::vector<std::string> words = split_words(sentences[i]);
    std::int64_t word_characters = 0;
    for (const auto& word : words) word_characters += characters_of(word);
    std::int64_t through = 0;
    for (const auto& word : words) {
      // `word_characters` is not zero here, since split_words returns no empty word. Blanks carry
      // no weight, so each word starts where the one before it ended.
      const std::int64_t from = sentence_start + span * through / word_characters;
      through += characters_of(word);
      const std::int64_t to = sentence_start + span * through / word_characters;
      sentence.words.push_back({word, ms(from), ms(to)});
    }
    sentence_start = sentence.end_sample;
    timed.push_back(std::move(sentence));
  }
  return timed;
}

}  // namespace kestrova::vendor_sim
