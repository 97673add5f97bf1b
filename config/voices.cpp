// The KESTROVA_VOICES parser and the case-insensitive look-up of a voice by its name.
#include "config/voices.h"

#include <algorithm>

#include "common/text_format.h"
#include "common/utf8.h"

namespace kestrova::config {

namespace {

// Spelled-out ranges give the same answer in every locale, and a byte outside ASCII, such as
// either half of a UTF-8 "é", fails them all.
bool nameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool speakerCharacter(char c) {
  return nameCharacter(c) || c == ':';
}

// ASCII letters only, which is enough because a configured name can hold no others; any other byte
// is compared as it stands.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because std::equal walks `b` for as long as `a` lasts and would
// read past a shorter `b`.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Why the entry is unusable, or empty when it is fine.
std::string entryProblem(std::string_view name, std::string_view speaker) {
  // Emptiness is tested before the characters: all_of is true for an empty range, so an empty name
  // would otherwise pass.
  if (name.empty()) return "empty name";
  if (speaker.empty()) return "empty speaker";
  if (name.size() > kMaxVoiceNameBytes)
    return format("name longer than %d characters", kMaxVoiceNameBytes);
  if (speaker.size() > kMaxSpeakerBytes)
    return format("speaker longer than %d characters", kMaxSpeakerBytes);
  if (!std::all_of(name.begin(), name.end(), nameCharacter))
    return "name may hold only letters, digits, '.', '_' and '-'";
  if (!std::all_of(speaker.begin(), speaker.end(), speakerCharacter))
    return "speaker may hold only letters, digits, '.', '_', '-' and ':'";
  return {};
}

Error voicesError(std::size_t entry, std::string_view problem) {
  return make_error(
      format("KESTROVA_VOICES must be name=speaker pairs separated by commas; entry %d: %s", entry,
             problem));
}

}  // namespace

// Stops at the first bad entry, counting from 1. An empty setting is one empty piece and fails as
// entry 1 with "no '='"; "a=x," fails the same way as entry 2, because the text after the last
// comma is an entry too.
Result<std::vector<Voice>> parseVoices(std::string_view setting) {
  std::vector<Voice> voices;
  std::size_t start = 0;
  for (std::size_t entry = 1;; ++entry) {
    const auto comma = setting.find(',', start);
    const auto end = comma == std::string_view::npos ? setting.size() : comma;
    const std::string_view piece = setting.substr(start, end - start);
    if (entry > kMaxVoices) return voicesError(entry, format("more than %d voices", kMaxVoices));
    // The first '=' divides the entry. A second one lands in the speaker, where the character
    // check refuses it: "a=b=c" gives the speaker "b=c".
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) return voicesError(entry, "no '='");
    const std::string_view name = utf8::trim_space(piece.substr(0, equals));
    const std::string_view speaker = utf8::trim_space(piece.substr(equals + 1));
    if (std::string problem = entryProblem(name, speaker); !problem.empty())
      return voicesError(entry, problem);
    // The look-up ignores case, so "Echo" after "echo" is a repeat; two such entries would leave
    // the second out of reach.
    if (findVoice(voices, name) != nullptr)
      return voicesError(entry, format("name \"%s\" given twice", name));
    voices.push_back(Voice{std::string(name), std::string(speaker)});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return voices;
}

// The pointer is into `voices` itself and holds only while that vector lives unchanged.
const Voice* findVoice(const std::vector<Voice>& voices, std::string_view name) {
  const auto found = std::find_if(voices.begin(), voices.end(),
                                  [name](const Voice& v) { return sameName(v.name, name); });
  return found == voices.end() ? nullptr : &*found;
}

}  // namespace kestrova::config
