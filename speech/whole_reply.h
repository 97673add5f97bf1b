// The whole reply of a synthesis: the vendor exchange on a worker, its audio charged to the
// reply budget as it grows, then one body with its Content-Length. The ticket goes back when
// the vendor exchange ends; the outcome is recorded when the reply has been written (or cut).
#pragma once

#include "server/http_types.h"
#include "speech/speech_handler.h"
#include "speech/speech_job.h"

namespace kestrova::speech {

server::Awaitable<void> wholeReply(const SpeechDependencies& deps, server::ResponseWriter& w,
                                   server::Request& r, SpeechJob job);

}  // namespace kestrova::speech
