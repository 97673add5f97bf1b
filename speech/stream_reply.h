// The streamed reply of a synthesis: chunked audio, or server-sent events, written as the
// vendor sends it. The worker reads the vendor at the vendor's pace into the bounded channel
// (reply_channel.h) and gives the ticket back when the vendor exchange ends; the connection
// writes what the channel holds as its client takes it. The head goes out with the first
// piece, so a refusal or a failure before it is the same reply as a whole one; the outcome is
// recorded once every piece has gone to the socket, since a stream can still be cut after the
// vendor is done.
#pragma once

#include "server/http_types.h"
#include "speech/speech_handler.h"
#include "speech/speech_job.h"

namespace kestrova::speech {

server::Awaitable<void> streamReply(const SpeechDependencies& deps, server::ResponseWriter& w,
                                    server::Request& r, SpeechJob job);

}  // namespace kestrova::speech
