/*
 * Turns a scenario into the list of steps the simulator sends, checking its parameters on the way.
 * make_plan first refuses unusable speech; build then cuts the speech into base64 records, works
 * out after which record each timed sentence is due, and runs the branch of the named scenario.
 * Branches append through a Builder, which numbers audio and sentence records from one counter,
 * and many share normal_tail for an ordinary stream or the rest of one. Audio stays as shared
 * base64 until step_bytes makes the text of its record.
 */
#include "tools/vendor_sim/plan.h"

#include <algorithm>
#include <array>
#include <limits>

#include "tools/vendor_sim/records.h"
#include "tools/vendor_sim/speech.h"

namespace kestrova::vendor_sim {
namespace {

using Chunks = std::vector<std::shared_ptr<const std::string>>;

constexpr std::int64_t kMaxChunk = 16 << 20;
// Caps the padded body of scenario status as well as the line of long_line.
constexpr std::int64_t kMaxLongLine = 64 << 20;
// Ten minutes, for a single header delay or stall and for the pauses of perf added together.
constexpr std::int64_t kMaxWaitMs = 600000;
constexpr std::int64_t kMaxPerfBytes = std::int64_t{1} << 30;

// The scenarios that stream the speech of their text.
constexpr std::array<std::string_view, 16> kSpeaking = {
    "ok",           "fail_after_audio",  "undecodable",
    "crlf",         "blank_lines",       "bad_base64",
    "long_line",    "after_end",         "no_end",
    "end_variants", "data_and_sentence", "header_delay",
    "stall",        "abrupt_close",      "hold",
    "cut_end"};

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", bytes C3 A9, counts
// as 1. The end records give this number as their usage.
std::int64_t code_points(std::string_view text) {
  return std::count_if(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
}

std::shared_ptr<const std::string> shared_base64(std::string_view bytes) {
  return std::make_shared<const std::string>(base64(bytes));
}

Chunks chunk_base64(const std::string& wav, std::size_t chunk, WavHeaders headers) {
  Chunks chunks;
  for (const std::string& record : wav_records(wav, chunk, headers)) {
    chunks.push_back(shared_base64(record));
  }
  return chunks;
}

// The audio records of the normal stream, and for each how many samples of the speech have
// been sent once it is: what places the sentence records among them.
struct Audio {
  Chunks chunks;
  std::vector<std::int64_t> through;
};

// `through` gets one entry for each entry of `chunks`, and sentences_of relies on the two having
// the same length. The entries do not decrease as long as each record adds payload.
Audio audio_of(const Speech& speech, std::size_t chunk, WavHeaders headers) {
  Audio audio;
  const std::string& bytes = *speech.bytes;
  const bool wav = speech.format == "wav";
  // pcm and the encoded formats have no header; only proportion tells mp3 and Opus bytes.
  const auto payload_total = static_cast<std::int64_t>(wav ? bytes.size() - 44 : bytes.size());
  std::int64_t sent = 0;  // bytes of the records so far
  std::int64_t payload = 0;
  for (const std::string& record : wav_records(bytes, chunk, headers)) {
    audio.chunks.push_back(shared_base64(record));
    sent += static_cast<std::int64_t>(record.size());
    if (!wav) {
      payload = sent;
    } else if (headers == WavHeaders::kEach) {
      // Each record brings a 44-byte header of its own, which is no sound and must not move the
      // sentence positions.
      payload += static_cast<std::int64_t>(record.size()) - 44;
    } else {
      // The single header is in the first bytes sent. With 8192-byte cuts the first record holds
      // 8148 bytes of sound, so 4074 samples; a cut that ends inside the header counts as 0 rather
      // than a negative number.
      payload = std::max<std::int64_t>(0, sent - 44);
    }
    if (wav || speech.format == "pcm") {
      // Two bytes make one sample here, for WAV and for pcm.
      audio.through.push_back(payload / 2);
    } else {
      // An encoded format is taken as evenly spread: with 2500 of 10000 bytes sent, a speech of
      // 48000 samples counts as 12000 through. The floating-point product cannot overflow as an
      // integer one could.
      audio.through.push_back(static_cast<std::int64_t>(
          static_cast<long double>(speech.samples) * static_cast<long double>(payload) /
          static_cast<long double>(std::max<std::int64_t>(1, payload_total))));
    }
  }
  return audio;
}

// The sentence records of the normal stream: in string form after all audio when no word
// times were asked for, else one a sentence, each placed after the audio record `after` names.
struct Sentences {
  WordLayout layout = WordLayout::kNone;
  std::vector<TimedSentence> timed;
  std::vector<std::size_t> after;
  std::size_t next = 0;  // the first not yet sent
};

// Example: with `through` at 4000, 8000 and 12000, a sentence ending at sample 5000 belongs to
// record 1, and kLater moves it to record 2. The early return also protects the lookups below,
// which need at least one audio record.
Sentences sentences_of(const Audio& audio, const Speech& speech, std::string_view spoken,
                       WordLayout layout) {
  Sentences out;
  out.layout = layout;
  // Scenarios without the speech's records send no sentence records of their own.
  if (layout == WordLayout::kNone || audio.chunks.empty()) return out;
  out.timed = time_sentences(spoken, speech.samples, speech.sample_rate);
  const std::size_t last = audio.chunks.empty() ? 0 : audio.chunks.size() - 1;
  for (std::size_t i = 0; i < out.timed.size(); ++i) {
    // The record that holds the sentence's last sample.
    std::size_t k = 0;
    while (k < last && audio.through[k] < out.timed[i].end_sample) ++k;
    // 2.0 sends it only once a later record, which the next sentence has begun, is out.
    if (layout == WordLayout::kLater) k = std::min(k + 1, last);
    // The last sentence goes with the last audio record whatever the search found, as no later
    // record exists to wait for.
    if (i + 1 == out.timed.size()) k = last;
    // Keeps `after` from decreasing. sentences_after stops at the first sentence that is not yet
    // due, so a smaller number behind a larger one would be sent late.
    out.after.push_back(out.after.empty() ? k : std::max(k, out.after.back()));
  }
  return out;
}

// The fallback is passed as text so that a given value and the default go through the same parser.
Result<WavHeaders> headers_param(ScenarioParams& params, WavHeaders fallback) {
  const std::string text = params.text("headers", fallback == WavHeaders::kEach ? "each" : "once");
  auto headers = parse_wav_headers(text);
  if (!headers) return make_error("parameter headers must be each or once, got " + text);
  return headers;
}

// Appends steps to a plan, numbering audio and sentence records as they come.
class Builder {
 public:
  // The plan is held by reference and must outlive the Builder. The line ending is fixed here for
  // each line and audio record appended; raw() adds none.
  explicit Builder(Plan& plan, std::string line_end = "\n")
      : plan_(plan), line_end_(std::move(line_end)) {}

  const std::string& request_id() const { return plan_.request_id; }

  void line(std::string text) {
    Step step;
    step.bytes = std::move(text) + line_end_;
    plan_.steps.push_back(std::move(step));
  }
  void raw(std::string bytes) {
    Step step;
    step.bytes = std::move(bytes);
    plan_.steps.push_back(std::move(step));
  }
  // Stores a pointer to the base64 instead of the record text, so many steps can share one string.
  // The number is taken now, which makes the numbering follow the order of the steps.
  void audio(std::shared_ptr<const std::string> data) {
    Step step;
    step.kind = Step::Kind::kAudio;
    step.base64 = std::move(data);
    step.sequence = next_sequence();
    step.line_end = line_end_;
    plan_.steps.push_back(std::move(step));
  }
  void pause(std::chrono::milliseconds duration) {
    Step step;
    step.kind = Step::Kind::kPause;
    step.pause = duration;
    plan_.steps.push_back(std::move(step));
  }
  void abort() {
    Step step;
    step.kind = Step::Kind::kAbort;
    plan_.steps.push_back(std::move(step));
  }
  // The first number given out is 1. Callers that write a numbered record themselves through
  // line() must take its number here, or a later record would repeat it.
  std::int64_t next_sequence() { return ++sequence_; }

 private:
  Plan& plan_;
  std::string line_end_;
  std::int64_t sequence_ = 0;
};

// The timed sentence records due once audio record `sent` is out (all that are left when
// `sent` is none).
void sentences_after(Builder& out, Sentences& sentences,
                     std::size_t sent = std::numeric_limits<std::size_t>::max()) {
  // `next` lives in `sentences`, so repeated calls carry on where the last one stopped and no
  // sentence goes out twice. The default for `sent` is at least as large as each entry of `after`,
  // which flushes the rest.
  while (sentences.next < sentences.timed.size() && sentences.after[sentences.next] <= sent) {
    out.line(timed_sentence_record(sentences.timed[sentences.next], out.request_id(),
                                   out.next_sequence()));
    ++sentences.next;
  }
}

// The normal stream from audio record `first` on (the records before it, and the sentence
// records due after them, are out already): the audio records with the timed sentence records
// among them, or one sentence record with the spoken text after them; the end record with its
// usage.
void normal_tail(Builder& out, const Audio& audio, Sentences& sentences, std::size_t first,
                 std::string_view spoken) {
  for (std::size_t i = first; i < audio.chunks.size(); ++i) {
    out.audio(audio.chunks[i]);
    sentences_after(out, sentences, i);
  }
  if (sentences.layout == WordLayout::kNone) {
    out.line(sentence_record(spoken, out.next_sequence()));
  } else {
    sentences_after(out, sentences);
  }
  out.line(end_record(UsageForm::kValue, code_points(spoken)));
}

Result<Plan> build(const Scenario& scenario, std::string_view request_id, const Speech& speech,
                   WavHeaders default_headers, WordLayout layout) {
  const std::shared_ptr<const std::string>& wav = speech.bytes;
  Plan plan;
  plan.request_id = std::string(request_id);
  ScenarioParams params(scenario);
  const std::string& name = scenario.name;
  const std::string& spoken = scenario.spoken;

  Audio audio;
  // These two scenarios encode the speech in their own branches, so `audio` stays empty for them
  // and chunk= is not read.
  if (needs_speech(scenario) && name != "fail_after_audio" && name != "data_and_sentence") {
    auto chunk = params.integer("chunk", 8192, 1, kMaxChunk);
    if (!chunk) return chunk.error();
    auto headers = headers_param(params, default_headers);
    if (!headers) return headers.error();
    // Only a WAV has headers to lay over the records.
    const WavHeaders laid = speech.format == "wav" ? headers.value() : WavHeaders::kOnce;
    audio = audio_of(speech, static_cast<std::size_t>(chunk.value()), laid);
  }
  const Chunks& chunks = audio.chunks;
  Sentences sentences = sentences_of(audio, speech, spoken, layout);

  if (name == "ok" || name == "hold") {
    Builder out(plan);
    normal_tail(out, audio, sentences, 0, spoken);
    plan.hold = name == "hold";
  } else if (name == "crlf") {
    Builder out(plan, "\r\n");
    normal_tail(out, audio, sentences, 0, spoken);
  } else if (name == "blank_lines") {
    // The stream is first built in a plan of its own, where each step is one whole line. That lets
    // the separators go between lines without touching the record numbers: n steps become 2n - 1.
    Plan records;
    records.request_id = plan.request_id;
    Builder inner(records);
    normal_tail(inner, audio, sentences, 0, spoken);
    for (std::size_t i = 0; i < records.steps.size(); ++i) {
      if (i > 0) {
        Step separators;
        // Three lines without a record: an empty one, one with only a carriage return, and the
        // JSON value null.
        separators.bytes = "\n\r\nnull\n";
        plan.steps.push_back(std::move(separators));
      }
      plan.steps.push_back(std::move(records.steps[i]));
    }
  } else if (name == "status") {
    auto code = params.integer("code", 500, 200, 599);
    if (!code) return code.error();
    auto bytes = params.integer("bytes", 0, 0, kMaxLongLine);
    if (!bytes) return bytes.error();
    plan.status = static_cast<unsigned>(code.value());
    // The default text "simulated status 500" is 20 bytes long. bytes=100 adds 80 times 'x', while
    // bytes=10 changes nothing, because the text is not cut.
    plan.chunked = false;
    plan.plain_body = "simulated status " + std::to_string(code.value());
    // A long body, to see what a client reads and keeps of an error answer.
    if (static_cast<std::size_t>(bytes.value()) > plan.plain_body.size()) {
      plan.plain_body.resize(static_cast<std::size_t>(bytes.value()), 'x');
    }
  } else if (name == "fail_after_audio") {
    const std::string message = params.text("message", "simulated failure");
    auto headers = headers_param(params, default_headers);
    if (!headers) return headers.error();
    Builder out(plan);
    if (headers.value() == WavHeaders::kOnce) {
      // Cuts at a byte position, so only the first half carries the header. With an odd size the
      // second half is one byte longer.
      const std::size_t half = wav->size() / 2;
      out.audio(shared_base64(std::string_view(*wav).substr(0, half)));
      out.audio(shared_base64(std::string_view(*wav).substr(half)));
    } else {
      // Despite its name this counts bytes, those after the header. The half is rounded up so that
      // nothing is left for a third record: 5 bytes give 3, where rounding down would give 2 and
      // leave one over.
      const std::size_t samples = wav->size() - 44;
      for (const auto& half : chunk_base64(*wav, (samples + 1) / 2, WavHeaders::kEach)) {
        out.audio(half);
      }
    }
    out.line(failure_record(message));
  } else if (name == "undecodable") {
    auto then_audio = params.integer("audio", 1, 0, 1);
    if (!then_audio) return then_audio.error();
    Builder out(plan);
    const std::string stray = base64("UNDECODABLE");
    out.line("this line is not JSON");
    // The number 1 is written by hand and not taken from the Builder, so the first audio record of
    // the normal stream after it carries 1 too. With audio=0 the stream stops after the stray
    // lines and has no end record.
    out.line(pretty_audio_record(stray, request_id, 1, "\n"));
    out.line(numeric_event_record(stray));
    if (then_audio.value() == 1) normal_tail(out, audio, sentences, 0, spoken);
  } else if (name == "bad_base64") {
    const std::string variant = params.text("variant", "nopad");
    std::string data;
    if (variant == "nopad") {
      // 100 bytes are 33 groups of three and one byte over, so the encoding is 136 characters with
      // the padding and 134 once it is stripped.
      data = base64(std::string_view(*wav).substr(0, 100));  // 100 bytes: "==" at the end
      while (!data.empty() && data.back() == '=') data.pop_back();
    } else if (variant == "urlsafe") {
      // 0xFB 0xFF 0xBF encodes as "+/+/", which the URL-safe alphabet writes "-_-_".
      data = base64(std::string(std::string_view(*wav).substr(0, 99)) + "\xfb\xff\xbf");
      // The 99 bytes before the added three fill 33 whole groups, so the three form a group of
      // their own and are sure to give the characters replaced here. The total divides by three,
      // so missing padding is not a second fault in the data.
      std::replace(data.begin(), data.end(), '+', '-');
      std::replace(data.begin(), data.end(), '/', '_');
    } else {
      return make_error("parameter variant of scenario bad_base64 must be nopad or urlsafe");
    }
    Builder out(plan);
    // One good record goes out before the bad one, so a client has had valid audio by then. The
    // remaining audio is left out.
    out.audio(chunks.front());
    out.line(audio_record(data, request_id, out.next_sequence()));
    out.line(end_record(UsageForm::kValue, code_points(spoken)));
  } else if (name == "long_line") {
    auto bytes = params.integer("bytes", 0, 1, kMaxLongLine);
    if (!bytes) return bytes.error();
    // The smallest value allowed is 1, so 0 can only be the default and means that bytes= was not
    // given.
    if (bytes.value() == 0) return make_error("scenario long_line needs bytes=N");
    Builder out(plan);
    // Taken once and used twice: the record is built without padding to learn its length, then
    // again with the difference as padding. A bare record of 11000 bytes and bytes=65536 give
    // 54536 of padding. The line ending comes on top of `wanted`.
    const std::int64_t sequence = out.next_sequence();
    const std::size_t bare = audio_record(*chunks.front(), request_id, sequence, 0).size();
    const auto wanted = static_cast<std::size_t>(bytes.value());
    if (wanted < bare) {
      return make_error("bytes=" + std::to_string(wanted) + " is shorter than the padded record (" +
                        std::to_string(bare) + " bytes); lower chunk=");
    }
    out.line(audio_record(*chunks.front(), request_id, sequence, wanted - bare));
    // normal_tail starts at record 1 and expects the sentences due after record 0 to be out.
    // Without this call they would follow record 1 instead.
    sentences_after(out, sentences, 0);
    normal_tail(out, audio, sentences, 1, spoken);
  } else if (name == "after_end") {
    Builder out(plan);
    normal_tail(out, audio, sentences, 0, spoken);
    out.audio(shared_base64("audio after the end record 1"));
    out.audio(shared_base64("audio after the end record 2"));
    out.line(failure_record("failure after the end record"));
    out.line("not JSON after the end record");
  } else if (name == "no_end") {
    Builder out(plan);
    // Neither sentence records nor an end record follow, and no abort step either, so the missing
    // record is the only thing wrong with the stream.
    for (const auto& chunk : chunks) out.audio(chunk);
  } else if (name == "no_audio") {
    Builder out(plan);
    out.line(end_record(UsageForm::kValue, code_points(spoken)));
  } else if (name == "empty") {
    // 200, chunked, no records at all.
  } else if (name == "end_variants") {
    const std::string usage = params.text("usage", "absent");
    UsageForm form = UsageForm::kValue;
    std::int64_t words = 0;
    if (usage == "absent") {
      form = UsageForm::kAbsent;
    } else if (usage == "null") {
      form = UsageForm::kNull;
    } else {
      // Reads the same parameter again, now as a number. The range is all of int64, so negative
      // and huge counts can be sent on purpose.
      auto number = params.integer("usage", 0, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max());
      if (!number)
        return make_error(
            "parameter usage of scenario end_variants must be null, "
            "absent or an integer");
      words = number.value();
    }
    Builder out(plan);
    for (const auto& chunk : chunks) out.audio(chunk);
    const std::string extra = base64("EXTRA");
    out.line(end_record(form, words, extra));
  } else if (name == "data_and_sentence") {
    Builder out(plan);
    out.line(audio_and_sentence_record(base64(*wav), spoken, out.next_sequence()));
    out.line(end_record(UsageForm::kValue, code_points(spoken)));
  } else if (name == "header_delay") {
    auto ms = params.integer("ms", 1000, 0, kMaxWaitMs);
    if (!ms) return ms.error();
    plan.header_delay = std::chrono::milliseconds(ms.value());
    Builder out(plan);
    normal_tail(out, audio, sentences, 0, spoken);
  } else if (name == "stall") {
    auto ms = params.integer("ms", 1000, 0, kMaxWaitMs);
    if (!ms) return ms.error();
    Builder out(plan);
    out.audio(chunks.front());
    // Sends the sentences of the first record before the pause; left to normal_tail they would
    // come after it.
    sentences_after(out, sentences, 0);
    out.pause(std::chrono::milliseconds(ms.value()));
    normal_tail(out, audio, sentences, 1, spoken);
  } else if (name == "abrupt_close") {
    Builder out(plan);
    out.audio(chunks.front());
    out.abort();
  } else if (name == "cut_end") {
    Builder out(plan);
    for (const auto& chunk : chunks) out.audio(chunk);
    const std::string end = end_record(UsageForm::kValue, code_points(spoken));
    // raw() keeps the line ending off, so the client is left with half a record and no newline
    // when the connection drops.
    out.raw(end.substr(0, end.size() / 2));
    out.abort();
  } else if (name == "unanswered") {
    const std::string close = params.text("close", "tcp");
    if (close == "tcp") {
      plan.unanswered = Unanswered::kTcp;
    } else if (close == "notify") {
      plan.unanswered = Unanswered::kNotify;
    } else if (close == "reset") {
      plan.unanswered = Unanswered::kReset;
    } else {
      return make_error("parameter close of scenario unanswered must be tcp, notify or reset");
    }
  } else if (name == "perf") {
    auto count = params.integer("chunks", 10, 1, 100000);
    if (!count) return count.error();
    // At least 44, because the first chunk has to hold the whole WAV header.
    auto size = params.integer("size", 8192, 44, 1 << 20);
    if (!size) return size.error();
    auto delay = params.integer("delay_ms", 0, 0, 60000);
    if (!delay) return delay.error();
    // The product stays far inside int64 even at both upper limits, and this cap makes the cast to
    // 32 bits below lossless.
    if (count.value() * size.value() > kMaxPerfBytes) {
      return make_error("scenario perf may send at most 1 GiB");
    }
    if (count.value() * delay.value() > kMaxWaitMs) {
      return make_error("scenario perf may pause at most 600 s in all");
    }
    // Samples of a slow sawtooth; every chunk after the first carries the same bytes.
    std::string samples(static_cast<std::size_t>(size.value()), '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Both bytes of a sample get the same value, which rises by 7 a sample and wraps at 256: 0,
      // 0, 7, 7, 14, 14 and so on.
      samples[i] = static_cast<char>((i / 2 * 7) & 0xff);
    }
    // Counts the header too, hence the 44 taken off for the data length. Ten chunks of 8192 bytes
    // make 81920 in all and announce 81876, with 8148 bytes of samples in the first chunk.
    const auto total = static_cast<std::uint32_t>(count.value() * size.value());
    std::string first = wav_header(kToneSampleRate, total - 44);
    first += samples.substr(0, samples.size() - first.size());
    Builder out(plan);
    out.audio(shared_base64(first));
    // Encoded once and shared by every later step, so a long run does not multiply the audio in
    // memory.
    const auto body = shared_base64(samples);
    for (std::int64_t i = 1; i < count.value(); ++i) {
      // The pause comes before each chunk but the first, so count - 1 pauses are made and the end
      // record follows the last chunk at once.
      if (delay.value() > 0) out.pause(std::chrono::milliseconds(delay.value()));
      out.audio(body);
    }
    out.line(end_record(UsageForm::kValue, code_points(spoken)));
  } else {
    return make_error("unknown scenario " + name);
  }
  // Stands after the branches because each asks for its own parameters; a plan is returned only
  // when this check passes too.
  if (auto status = params.no_others(); !status) return status.error();
  return plan;
}

}  // namespace

// make_plan checks the speech only for scenarios in this list. A new scenario that reads
// speech.bytes must be added to it, or its branch could dereference a null pointer.
bool needs_speech(const Scenario& scenario) {
  return std::find(kSpeaking.begin(), kSpeaking.end(), scenario.name) != kSpeaking.end();
}

Result<Plan> make_plan(const Scenario& scenario, std::string_view request_id, const Speech& speech,
                       WavHeaders default_headers, WordLayout words) {
  // The 44-byte minimum matters later: the header size is subtracted from unsigned sizes, which
  // would wrap to a huge number for a shorter WAV.
  if (needs_speech(scenario) && (!speech.bytes || speech.bytes->empty() ||
                                 (speech.format == "wav" && speech.bytes->size() < 44))) {
    return make_error("no speech for scenario " + scenario.name);
  }
  return build(scenario, request_id, speech, default_headers, words);
}

// For a pause or an abort the result is empty, as the Builder leaves `bytes` unset in those steps.
std::string step_bytes(const Step& step, std::string_view request_id) {
  if (step.kind == Step::Kind::kAudio) {
    return audio_record(*step.base64, request_id, step.sequence) + step.line_end;
  }
  return step.bytes;
}

}  // namespace kestrova::vendor_sim
