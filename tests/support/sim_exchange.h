// Raw HTTPS exchanges with the vendor simulator for the tools tests: a valid synthesis request
// that a test may bend, sent with libcurl over TLS to 127.0.0.1, and the answer split into
// classified lines. Boost.JSON is compiled by vendor_sim_stream_test.cpp.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/vendor_sim.h"
#include "tests/support/wav_bytes.h"

namespace kestrova::testing::sim {

inline std::string fresh_request_id() {
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  const std::uint64_t high = random();
  const std::uint64_t low = random();
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%x%03x-%012llx",
                static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xffff),
                static_cast<unsigned>(high & 0xfff), static_cast<unsigned>(8 + (low >> 62)),
                static_cast<unsigned>((low >> 48) & 0xfff),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

struct RequestParts {
  std::string method = "POST";
  std::string path = "/api/v3/tts/unidirectional";
  std::vector<std::string> headers;  // curl syntax: "Name: value", "Name:" removes one of curl's
  std::string body;
  std::string request_id;
};

inline std::string request_body(const std::string& text, std::int64_t speech_rate = 0,
                                const std::string& speaker = "test-speaker") {
  boost::json::object audio{
      {"format", "wav"}, {"sample_rate", 24000}, {"speech_rate", speech_rate}};
  boost::json::object params{{"audio_params", audio}, {"speaker", speaker}, {"text", text}};
  boost::json::object body{
      {"namespace", "BidirectionalTTS"}, {"req_params", params}, {"user", {{"uid", "uid"}}}};
  return boost::json::serialize(body);
}

// What the service sends: the five headers, a Content-Length body, no Expect.
inline RequestParts valid_request(const std::string& text) {
  RequestParts parts;
  parts.request_id = fresh_request_id();
  parts.headers = {"Content-Type: application/json",
                   "Connection: keep-alive",
                   "X-Api-Resource-Id: test-resource",
                   "X-Api-Request-Id: " + parts.request_id,
                   "X-Api-Key: test-api-key",
                   "Expect:",
                   "Accept:"};
  parts.body = request_body(text);
  return parts;
}

// Replaces every header of that name (or appends it); an empty value drops it altogether.
inline void set_header(RequestParts& parts, const std::string& name, const std::string& value) {
  std::erase_if(parts.headers, [&](const std::string& h) { return h.starts_with(name + ":"); });
  parts.headers.push_back(value.empty() ? name + ":" : name + ": " + value);
}

struct Exchange {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;
  std::string body;
  std::chrono::milliseconds elapsed{0};
};

inline std::size_t append_to(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Sends one request; with `handle` given, on that easy handle (so its connection is reused).
inline Exchange send(int port, const RequestParts& parts, CURL* handle = nullptr,
                     const std::string& ca_file = VendorSim::ca_file()) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = handle != nullptr ? handle : curl_easy_init();
  Exchange out;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + parts.path;
  curl_slist* list = nullptr;
  for (const auto& header : parts.headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_to);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  if (parts.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, parts.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(parts.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, parts.method.c_str());
  }
  const auto start = std::chrono::steady_clock::now();
  out.code = curl_easy_perform(curl);
  out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (handle == nullptr) curl_easy_cleanup(curl);
  return out;
}

// Strict RFC 4648 base64 with padding; nullopt for anything else.
inline std::optional<std::string> decode_base64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+') value = 62;
    if (c == '/') value = 63;
    if (c == '=') {
      const bool tail = i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
      if (!tail) return std::nullopt;
      break;
    }
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

// One line of a stream and what it is:
//   _ empty   R only "\r"   X not JSON   N null   V a record with a number in "event"
//   A audio record   B audio record whose data is not padded standard base64
//   S sentence record   D record with both data and sentence   E end record   F failure record
struct Line {
  char kind = '?';
  std::string text;   // without "\n" (and without a final "\r")
  bool crlf = false;  // it ended with "\r\n"
  boost::json::object record;
  std::string audio;  // decoded data of A and D
};

inline std::vector<Line> split_lines(const std::string& body) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    Line line;
    line.text = body.substr(at, end - at);
    at = end + 1;
    if (line.text == "\r") {
      line.kind = 'R';
      lines.push_back(std::move(line));
      continue;
    }
    if (!line.text.empty() && line.text.back() == '\r') {
      line.crlf = true;
      line.text.pop_back();
    }
    boost::json::error_code ec;
    const boost::json::value value =
        line.text.empty() ? boost::json::value() : boost::json::parse(line.text, ec);
    if (line.text.empty()) {
      line.kind = '_';
    } else if (ec) {
      line.kind = 'X';
    } else if (value.is_null()) {
      line.kind = 'N';
    } else if (!value.is_object()) {
      line.kind = '?';
    } else {
      line.record = value.as_object();
      const auto* event = line.record.if_contains("event");
      const auto* code = line.record.if_contains("code");
      const auto* data = line.record.if_contains("data");
      const bool has_sentence = line.record.contains("sentence");
      if (event != nullptr && event->is_number()) {
        line.kind = 'V';
      } else if (code == nullptr || !code->is_int64()) {
        line.kind = '?';
      } else if (code->as_int64() == 20000000) {
        line.kind = 'E';
      } else if (code->as_int64() != 0) {
        line.kind = 'F';
      } else if (data != nullptr && data->is_string()) {
        auto decoded = decode_base64(std::string(data->as_string()));
        line.kind = !decoded ? 'B' : has_sentence ? 'D' : 'A';
        if (decoded) line.audio = std::move(*decoded);
      } else if (has_sentence) {
        line.kind = 'S';
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

inline std::string kinds(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& line : lines) out += line.kind;
  return out;
}

// The audio of the A and D lines before the first end record, joined in order.
inline std::string joined_audio(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (line.kind == 'E') break;
    out += line.audio;
  }
  return out;
}

struct WavFacts {
  std::uint32_t sample_rate = 0;
  std::uint32_t data_bytes = 0;
};

// The facts of a canonical 44-byte-header PCM 16-bit mono WAV whose sizes match its length.
inline std::optional<WavFacts> wav_facts(const std::string& bytes) {
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 ||
      bytes.compare(8, 8, "WAVEfmt ") != 0 || bytes.compare(36, 4, "data") != 0) {
    return std::nullopt;
  }
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  if (readLe32(bytes, 4) != bytes.size() - 8 || readLe32(bytes, 40) != bytes.size() - 44) {
    return std::nullopt;
  }
  if (u16(20) != 1 || u16(22) != 1 || u16(34) != 16) return std::nullopt;
  return WavFacts{readLe32(bytes, 24), readLe32(bytes, 40)};
}

// The A and D lines before the first end record, each a whole WAV of its own (the vendor's
// header in every record), as the one file their samples make; nullopt when a record is no
// whole WAV or the records disagree on the sample rate.
inline std::optional<std::string> wav_of_records(const std::vector<Line>& lines) {
  std::string samples;
  std::uint32_t rate = 0;
  for (const auto& line : lines) {
    if (line.kind == 'E') break;
    if (line.kind != 'A' && line.kind != 'D') continue;
    const auto facts = wav_facts(line.audio);
    if (!facts || (rate != 0 && facts->sample_rate != rate)) return std::nullopt;
    rate = facts->sample_rate;
    samples += line.audio.substr(44);
  }
  if (rate == 0) return std::nullopt;
  return exactHeader(samples.size(), {}, rate) + samples;
}

// A parameterised suite whose cases share one simulator with the tone voice.
template <class Param>
class SharedToneSimTest : public ::testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() { sim_ = new VendorSim(VendorSimOptions{.speech = "tone"}); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static inline VendorSim* sim_ = nullptr;
};

}  // namespace kestrova::testing::sim
