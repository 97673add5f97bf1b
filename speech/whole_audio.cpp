#include "speech/whole_audio.h"

#include <utility>

#include "audio/pcm_encoding.h"
#include "common/logger.h"

namespace kestrova::speech {

std::vector<std::string_view> WholeAudio::pieces() const {
  std::vector<std::string_view> out;
  if (!head.empty()) out.emplace_back(head);
  if (body) out.emplace_back(*body);
  std::size_t audioLeft = audioBytes;
  for (const std::string_view piece : audio.views()) {
    if (audioLeft == 0) break;
    out.push_back(piece.substr(0, audioLeft));
    audioLeft -= out.back().size();
  }
  return out;
}

Result<WholeAudio> encodeWhole(backend::AudioPieces audio, audio::Conversion conversion) {
  const std::size_t size = audio.size();
  WholeAudio whole{std::move(audio), {}, std::nullopt, size};
  if (conversion == audio::Conversion::kNone) return whole;
  if (conversion == audio::Conversion::kWav) {
    // A WAV of the vendor's PCM needs only its header: the samples go out as they are.
    Result<std::string> head = audio::wavFileHeader(size, audio::kSampleRate);
    if (!head.ok()) {
      KLOG("audio conversion failed: %v", head.error());
      return head.error();
    }
    whole.head = std::move(head.value());
    whole.audioBytes = size & ~static_cast<std::size_t>(1);  // no half sample
    return whole;
  }
  Result<std::string> body = audio::pcmToFlac(whole.audio.joined(), audio::kSampleRate);
  if (!body.ok()) {
    KLOG("audio conversion failed: %v", body.error());
    return body.error();
  }
  whole.body = std::move(body.value());
  whole.audio = backend::AudioPieces();  // its blocks go back to their pool now
  whole.audioBytes = 0;
  return whole;
}

}  // namespace kestrova::speech
