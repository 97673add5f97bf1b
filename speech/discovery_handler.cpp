/*
 * Builds the JSON bodies of the discovery routes and sends each with a 200. The document functions
 * only build text; the handlers hand that text to writeJSON, which alone touches the response. The
 * voices body is built once, when its handler is made, while the model bodies are built afresh for
 * each request from one fixed list of names.
 */
#include "speech/discovery_handler.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/json_writer.h"

namespace kestrova::speech {

namespace {

// The model names OpenAI's speech endpoint takes; every one is answered the same way.
constexpr std::array<std::string_view, 3> kModels = {"tts-1", "tts-1-hd", "gpt-4o-mini-tts"};

// `document` is held by reference across the write, so the string must outlive it; the handlers
// await this call in the same expression that makes the string.
server::Awaitable<void> writeJSON(server::ResponseWriter& w, const std::string& document) {
  w.header().set("Content-Type", "application/json");
  w.write_header(200);
  // A client that has gone away is not worth a log line.
  (void)co_await w.write(document);
}

}  // namespace

std::string voicesDocument(const std::vector<backend::Voice>& voices) {
  json::Array list;
  for (const backend::Voice& voice : voices) {
    list.emplace_back(json::Object{{"id", voice.name}, {"name", voice.name}});
  }
  return json::write(json::Object{{"voices", std::move(list)}});
}

std::string audioModelsDocument() {
  json::Array list;
  for (const std::string_view model : kModels) list.emplace_back(json::Object{{"id", model}});
  return json::write(json::Object{{"models", std::move(list)}});
}

std::string modelsDocument() {
  json::Array list;
  for (const std::string_view model : kModels) {
    list.emplace_back(json::Object{{"created", kModelsCreated},
                                   {"id", model},
                                   {"object", "model"},
                                   {"owned_by", kModelsOwner}});
  }
  return json::write(json::Object{{"data", std::move(list)}, {"object", "list"}});
}

server::Handler voicesHandler(const std::vector<backend::Voice>& voices) {
  // The closure owns the finished text, so `voices` may go once this returns; a call in progress
  // reads the text through the closure, which must outlive it.
  return [document = voicesDocument(voices)](server::ResponseWriter& w,
                                             server::Request&) -> server::Awaitable<void> {
    co_await writeJSON(w, document);
  };
}

server::Awaitable<void> audioModelsHandler(server::ResponseWriter& w, server::Request&) {
  co_await writeJSON(w, audioModelsDocument());
}

server::Awaitable<void> modelsHandler(server::ResponseWriter& w, server::Request&) {
  co_await writeJSON(w, modelsDocument());
}

}  // namespace kestrova::speech
