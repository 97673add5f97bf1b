#include "tools/vendor_sim/speech.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "common/logger.h"

extern char** environ;

namespace kestrova::vendor_sim {
namespace {

void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::uint16_t get_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string wav_header(std::uint32_t sample_rate, std::uint32_t data_bytes) {
  std::string out;
  out.reserve(44);
  out += "RIFF";
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, sample_rate);
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  return out;
}

std::string tone_wav(std::string_view text, double frequency, int ms_per_character) {
  const std::size_t characters = std::max<std::size_t>(1, code_points(text));
  const std::size_t per_character =
      kToneSampleRate * static_cast<std::size_t>(ms_per_character) / 1000;
  const std::size_t samples =
      std::min<std::size_t>(characters * per_character, kToneSampleRate * 10);
  std::string out = wav_header(kToneSampleRate, static_cast<std::uint32_t>(samples * 2));
  out.reserve(out.size() + samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    const double phase =
        2.0 * std::numbers::pi * frequency * static_cast<double>(i) / kToneSampleRate;
    const auto sample = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(phase)));
    put_u16(out, static_cast<std::uint16_t>(sample));
  }
  return out;
}

Result<std::string> canonical_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return make_error("not a RIFF/WAVE file");
  }
  std::uint32_t sample_rate = 0;
  bool have_format = false;
  std::size_t at = 12;
  // Every chunk header is 8 bytes and moves `at` forward, so the walk ends.
  while (at + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(at, 4);
    const std::uint32_t size = get_u32(bytes, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > bytes.size()) return make_error("short fmt chunk");
      const std::uint16_t format = get_u16(bytes, body);
      const std::uint16_t channels = get_u16(bytes, body + 2);
      const std::uint16_t bits = get_u16(bytes, body + 14);
      if (format != 1 || channels != 1 || bits != 16) {
        return make_error("not PCM 16-bit mono");
      }
      sample_rate = get_u32(bytes, body + 4);
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return make_error("data chunk before fmt chunk");
      // The size field may be a placeholder: the samples run to the end of the output.
      std::size_t length = std::min<std::size_t>(size, bytes.size() - body);
      length &= ~static_cast<std::size_t>(1);
      if (length == 0) return make_error("no samples");
      return wav_header(sample_rate, static_cast<std::uint32_t>(length)) +
             std::string(bytes.substr(body, length));
    }
    at = body + size + (size & 1);
    if (at < body) break;  // size overflowed
  }
  return make_error("no data chunk");
}

std::vector<std::string> wav_records(std::string_view wav, std::size_t chunk, WavHeaders headers) {
  std::vector<std::string> records;
  if (headers == WavHeaders::kOnce) {
    for (std::size_t at = 0; at < wav.size(); at += chunk) {
      records.emplace_back(wav.substr(at, chunk));
    }
    return records;
  }
  const std::uint32_t sample_rate = get_u32(wav, 24);
  const std::string_view samples = wav.substr(44);
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    const std::string_view piece = samples.substr(at, chunk);
    records.push_back(wav_header(sample_rate, static_cast<std::uint32_t>(piece.size())) +
                      std::string(piece));
  }
  return records;
}

Result<std::string> espeak_wav(std::string_view text, std::chrono::milliseconds limit, int pitch,
                               int words_per_minute) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0)
    return make_error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    return make_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text = {"espeak-ng", "--stdout", "--stdin", "-b", "1"};
  if (pitch != 50) {
    argv_text.emplace_back("-p");
    argv_text.push_back(std::to_string(pitch));
  }
  if (words_per_minute != 175) {
    argv_text.emplace_back("-s");
    argv_text.push_back(std::to_string(words_per_minute));
  }
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "espeak-ng", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (rc != 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    return make_error(std::string("cannot start espeak-ng: ") + std::strerror(rc));
  }
  ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);

  std::string output;
  std::size_t written = 0;
  if (text.empty()) close_fd(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  std::string failure;
  // Ends at end of output, on an error, or at the deadline.
  while (out_pipe[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    const int n = ::poll(fds, in_pipe[1] >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (in_pipe[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t w = ::write(in_pipe[1], text.data() + written, text.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == text.size()) {
        close_fd(in_pipe[1]);
      }
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      char buffer[65536];
      const ssize_t r = ::read(out_pipe[0], buffer, sizeof buffer);
      if (r > 0) {
        output.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0) {
        close_fd(out_pipe[0]);
      } else if (errno != EAGAIN && errno != EINTR) {
        failure = std::string("read: ") + std::strerror(errno);
        break;
      }
    }
  }
  close_fd(in_pipe[1]);
  close_fd(out_pipe[0]);
  if (timed_out || !failure.empty()) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return make_error("espeak-ng did not finish in time");
  if (!failure.empty()) return make_error(failure);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return make_error("espeak-ng failed with status " + std::to_string(status));
  }
  return canonical_wav(output);
}

std::shared_ptr<const std::string> SpeechMaker::speak(const std::string& text,
                                                      std::size_t speaker, bool styled) {
  const auto key = std::make_tuple(text, speaker, styled);
  const int tempo = styled ? kStyledTempoPercent : 100;
  {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  const auto step = static_cast<int>(std::min<std::size_t>(speaker, 4));
  std::shared_ptr<const std::string> wav;
  if (source_ == SpeechSource::kEspeak) {
    auto spoken = espeak_wav(text, std::chrono::seconds(30), 50 + 10 * step, 175 * 100 / tempo);
    if (spoken) {
      wav = std::make_shared<const std::string>(std::move(spoken).value());
    } else {
      KLOG("espeak-ng unusable (%s), sending a tone instead", spoken.error().message);
    }
  }
  if (!wav) {
    wav = std::make_shared<const std::string>(
        tone_wav(text, 440.0 + 110.0 * step, 60 * tempo / 100));
  }
  std::lock_guard lock(mutex_);
  if (cache_.size() >= kCacheEntries) cache_.clear();
  cache_.emplace(key, wav);
  return wav;
}

}  // namespace kestrova::vendor_sim
