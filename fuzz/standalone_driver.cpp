// Replays a seed corpus and then a bounded number of mutated inputs through a fuzz target, for
// builds without libFuzzer. Stops after --iterations inputs or --seconds, whichever comes first.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this driver; C linkage gives both sides the same symbol
// name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string mutate(std::string input, std::mt19937_64& random) {
  const int edits = 1 + static_cast<int>(random() % 8);
  // JSON punctuation and words, with bytes above 0x7F that can break or form UTF-8.
  static const char kInteresting[] = "{}[]\":,\\ \n\r\t0-+.eEnulltruefalse\x80\xff\xc3\xa9u00";
  for (int i = 0; i < edits; ++i) {
    const auto choice = random() % 5;
    // A position may equal the size, which means the end: an insert appends there, while erase and
    // overwrite step back to the last byte.
    const std::size_t pos = input.empty() ? 0 : random() % (input.size() + 1);
    const char byte = (random() % 2) ? static_cast<char>(random() % 256)
                                     : kInteresting[random() % (sizeof kInteresting - 1)];
    // An empty input can only grow; the other edits need a byte to work on.
    if (choice == 0 || input.empty()) {
      input.insert(pos, 1, byte);
    } else if (choice == 1) {
      input.erase(pos == input.size() ? pos - 1 : pos, 1);
    } else if (choice == 2) {
      input[pos == input.size() ? pos - 1 : pos] = byte;
    } else if (choice == 3 && input.size() < 65536) {
      const std::size_t from = random() % input.size();
      const std::size_t len = random() % (input.size() - from + 1);
      input.insert(pos, input.substr(from, len));
    } else {
      // A copy edit also lands here once the input has 65536 bytes, so it truncates instead of
      // growing further.
      input.resize(pos);
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 10000;
  double seconds = 10;
  std::vector<std::string> seeds;
  for (int i = 1; i < argc; ++i) {
    // 13 is the length of the option's text. A value that is no number reads as 0, which leaves
    // only the seeds to run.
    if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
      iterations = std::atol(argv[i] + 13);
    } else if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    } else if (std::filesystem::is_directory(argv[i])) {
      for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
  }
  // One empty seed keeps seeds[0] and the modulo below valid.
  if (seeds.empty()) seeds.emplace_back();
  // Every seed runs, whatever the limits; the deadline is set afterwards.
  for (const auto& seed : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
  // A fixed seed repeats the same draws on each run.
  std::mt19937_64 random(20261230);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long done = 0;
  std::string current = seeds[0];
  for (; done < iterations && std::chrono::steady_clock::now() < deadline; ++done) {
    // Edits pile up for 64 rounds before a fresh seed is taken.
    if (done % 64 == 0) current = seeds[random() % seeds.size()];
    current = mutate(current, random);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(current.data()), current.size());
  }
  std::printf("%zu seeds, %ld mutated inputs\n", seeds.size(), done);
  return 0;
}
