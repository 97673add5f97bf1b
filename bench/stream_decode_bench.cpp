// Throughput of reading a synthesis stream on one core: lines of about 1 MiB, each an audio
// record with ~768 KiB of audio in base64, split by the line reader, decoded as V3TTSResponse
// and base64-decoded into the growing audio. The parts are measured alone as well, to show
// where the time goes. Everything runs in memory; nothing touches the network.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "backend/audio_stream.h"
#include "backend/base64.h"
#include "backend/line_reader.h"
#include "backend/v3_response.h"
#include "common/logger.h"

namespace kestrova::backend {
namespace {

constexpr std::size_t kAudioPerLine = 786'000;  // base64: 1,048,000 characters
constexpr int kLines = 16;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

const std::string& audioLine() {
  static const std::string line =
      R"({"code":0,"data":")" + base64Encode(randomBytes(kAudioPerLine, 7)) + R"(","sequence":1})";
  return line;
}

const std::string& stream() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < kLines; ++i) s += audioLine() + "\n";
    s += R"({"code":20000000,"message":"ok","usage":{"text_words":12}})";
    s += "\n";
    return s;
  }();
  return text;
}

// Hands out a text in pieces of a fixed size, the way a transfer delivers received data.
class PieceSource final : public ByteSource {
 public:
  PieceSource(const std::string& text, std::size_t piece) : text_(text), piece_(piece) {}
  Result<std::size_t> read(char* destination, std::size_t capacity) override {
    const std::size_t n = std::min({capacity, piece_, text_.size() - position_});
    std::memcpy(destination, text_.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  const std::string& text_;
  std::size_t piece_;
  std::size_t position_ = 0;
};

void BM_ReadAudioStream(benchmark::State& state) {
  // The end record's usage line would otherwise go to standard error on every iteration.
  logger::set_sink([](std::string_view) {});
  const std::string& text = stream();
  const auto piece = static_cast<std::size_t>(state.range(0));
  StreamPools pools;  // as the service keeps them between syntheses
  for (auto _ : state) {
    PieceSource source(text, piece);
    AudioPieces audio(pools.audioBlocks);  // as a synthesis gathers it
    const Status s = readAudioStream(source, pools.lineBuffers, audio);
    if (!s.ok() || audio.size() != kAudioPerLine * kLines) {
      state.SkipWithError("stream did not decode");
      break;
    }
    benchmark::DoNotOptimize(audio.views().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  logger::set_sink({});
}
BENCHMARK(BM_ReadAudioStream)->Arg(16 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

void BM_LineSplitOnly(benchmark::State& state) {
  const std::string& text = stream();
  BufferPool lineBuffers(kLineBufferSize, 1);
  for (auto _ : state) {
    PieceSource source(text, 64 * 1024);
    LineReader reader(source, lineBuffers);
    std::string_view line;
    std::size_t total = 0;
    for (int guard = 0; guard <= kLines + 1 && reader.next(line).value(); ++guard) {
      total += line.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LineSplitOnly)->Unit(benchmark::kMillisecond);

void BM_DecodeRecordOnly(benchmark::State& state) {
  const std::string& line = audioLine();
  V3TTSResponse record;
  for (auto _ : state) {
    if (!decodeV3TTSResponse(line, record).ok()) {
      state.SkipWithError("record did not decode");
      break;
    }
    benchmark::DoNotOptimize(record.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeRecordOnly)->Unit(benchmark::kMicrosecond);

void BM_Base64DecodeOnly(benchmark::State& state) {
  static const std::string text = base64Encode(randomBytes(kAudioPerLine, 9));
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!base64DecodeAppend(text, out).ok()) {
      state.SkipWithError("base64 did not decode");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrova::backend
