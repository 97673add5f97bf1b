// Fuzz target for the WAV repair. With the first byte even, the input describes a WAV stream
// as the vendor may send it: pieces of samples, each with or without its own header (exact
// sizes, the stream marker, sizes of its piece only, or any sizes; a LIST chunk or not), the
// first always with one, every piece cut into records at places the input chooses. The result
// must be the first header with the real sizes followed by every piece's samples, nothing
// else. With the first byte odd, the rest is arbitrary bytes cut into records: audio that does
// not begin with RIFF/WAVE must come out as it went in, and anything else must come out no
// longer, and either unchanged or one RIFF whose size matches its length.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav_repair.h"
#include "tests/support/wav_bytes.h"

namespace {

namespace wav = kestrova::testing;  // the WAV builders of the tests

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wav_repair_fuzz: %s\n", what);
  std::abort();
}

// The input's bytes one by one, then zeros.
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  unsigned next() {
    if (at_ >= data_.size()) return 0;
    return static_cast<unsigned char>(data_[at_++]);
  }
  unsigned next16() { return next() | next() << 8; }
  std::string_view rest() const { return data_.substr(std::min(at_, data_.size())); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

std::string repaired(const std::vector<std::string>& records) {
  const std::vector<std::string_view> views(records.begin(), records.end());
  return kestrova::audio::repairWav(views);
}

// `bytes` cut at `cuts` places the input picks.
void cutInto(std::vector<std::string>& records, const std::string& bytes, Bytes& in) {
  std::vector<std::size_t> at = {0, bytes.size()};
  for (unsigned n = in.next() % 4; n > 0 && !bytes.empty(); --n) {
    at.push_back(in.next16() % bytes.size());
  }
  std::sort(at.begin(), at.end());
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    if (at[i + 1] > at[i]) records.push_back(bytes.substr(at[i], at[i + 1] - at[i]));
  }
}

void generatedStream(Bytes& in) {
  const unsigned pieces = 1 + in.next() % 6;
  std::uint32_t random = 0x9E3779B9u ^ in.next16();
  std::vector<std::string> records;
  std::string firstHeader;
  std::string samples;
  // Sizes of pieces are known only once all are drawn, so the pieces are built in two steps.
  struct Piece {
    bool header;
    unsigned sizes;
    std::string list;
    std::string samples;
  };
  std::vector<Piece> drawn;
  for (unsigned i = 0; i < pieces; ++i) {
    Piece piece;
    piece.header = i == 0 || in.next() % 3 != 0;
    piece.sizes = in.next() % 4;
    if (in.next() % 3 == 0) {
      piece.list = wav::riffChunk("LIST", std::string(in.next() % 24, 'i'));
    }
    piece.samples.resize(in.next16() % 2048);
    for (char& byte : piece.samples) {
      random = random * 1664525u + 1013904223u;
      byte = static_cast<char>(random >> 24);
      if (byte == 'R') byte = 'r';  // no record of samples may begin like a header
    }
    samples += piece.samples;
    drawn.push_back(std::move(piece));
  }
  for (const Piece& piece : drawn) {
    std::string bytes;
    if (piece.header) {
      const std::size_t length = wav::wavHeader(0, 0, piece.list).size();
      std::uint32_t riff = 0;
      std::uint32_t data = 0;
      if (piece.sizes == 0) {  // right for the whole stream
        riff = static_cast<std::uint32_t>(length - 8 + samples.size());
        data = static_cast<std::uint32_t>(samples.size());
      } else if (piece.sizes == 1) {
        riff = data = wav::kStreamMarker;
      } else if (piece.sizes == 2) {  // right for its own piece, as the vendor sends them
        riff = static_cast<std::uint32_t>(length - 8 + piece.samples.size());
        data = static_cast<std::uint32_t>(piece.samples.size());
      } else {
        riff = in.next16() << 16 | in.next16();
        data = in.next16() << 16 | in.next16();
      }
      bytes = wav::wavHeader(riff, data, piece.list);
      if (firstHeader.empty()) firstHeader = bytes;
    }
    bytes += piece.samples;
    cutInto(records, bytes, in);
  }

  std::string expected = firstHeader + samples;
  const std::size_t total = expected.size();
  expected.replace(4, 4, wav::le32(static_cast<std::uint32_t>(total - 8)));
  expected.replace(firstHeader.size() - 4, 4,
                   wav::le32(static_cast<std::uint32_t>(samples.size())));
  // A stream with no later header whose first header's RIFF size is right (by chance, for
  // random sizes) and whose data fits is a well-formed file: it must pass as it is.
  bool laterHeader = false;
  for (std::size_t i = 1; i < drawn.size(); ++i) laterHeader = laterHeader || drawn[i].header;
  const bool asItIs = !laterHeader && wav::readLe32(firstHeader, 4) == total - 8 &&
                      wav::readLe32(firstHeader, firstHeader.size() - 4) <= samples.size();
  std::string input;
  for (const auto& record : records) input += record;

  const std::string got = repaired(records);
  if (got.size() < 12 || got.compare(0, 4, "RIFF") != 0 ||
      wav::readLe32(got, 4) != got.size() - 8) {
    fail("the result is no RIFF whose size matches its length");
  }
  if (got.size() != total || got.compare(firstHeader.size(), std::string::npos, samples) != 0) {
    fail("the samples are not the pieces' samples joined");
  }
  if (got != (asItIs ? input : expected)) fail("the header is not the first one with real sizes");
}

void arbitraryBytes(Bytes& in) {
  std::vector<std::size_t> cuts;
  for (unsigned n = in.next() % 8; n > 0; --n) cuts.push_back(in.next16());
  const std::string joined(in.rest());
  std::vector<std::string> records;
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    const std::size_t length = std::min(cut % 256, joined.size() - at);
    records.push_back(joined.substr(at, length));
    at += length;
  }
  records.push_back(joined.substr(at));
  const std::string got = repaired(records);
  const bool wav =
      joined.size() >= 12 && joined.compare(0, 4, "RIFF") == 0 && joined.compare(8, 4, "WAVE") == 0;
  if (!wav) {
    if (got != joined) fail("audio that is no WAV was changed");
    return;
  }
  if (got.size() > joined.size()) fail("the repair added bytes");
  if (got != joined && wav::readLe32(got, 4) != got.size() - 8) {
    fail("a changed WAV whose RIFF size is not its length");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
  if (in.next() % 2 == 0) {
    generatedStream(in);
  } else {
    arbitraryBytes(in);
  }
  return 0;
}
