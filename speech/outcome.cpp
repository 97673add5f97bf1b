/*
 * Reports how a synthesis ended to the log, the metrics and the statistics. writeFailure turns a
 * failed write into one of the two error kinds that recordOutcome has a log line for; billed words
 * are counted by a separate call.
 */
#include "speech/outcome.h"

#include <string_view>

#include "common/logger.h"
#include "observability/metrics/metrics.h"
#include "observability/stats.h"

namespace kestrova::speech {

void recordOutcome(const SpeechDependencies& deps, Duration elapsed, const Error* failure,
                   std::string_view requestId,
                   const std::string& clientIP) {
  // Set up before the log calls below, so that their lines carry the request id.
  logger::Context context;
  context.request_id = requestId;
  const logger::Scope scope(context);
  if (failure != nullptr && failure->kind == ErrorKind::cancelled) {
    KLOG("警告: 客户端已关闭连接，合成已取消 - 客户端IP: %s", clientIP);
  } else if (failure != nullptr && failure->kind == ErrorKind::too_slow) {
    KLOG("警告: 客户端读取过慢，回复已中断 - 客户端IP: %s", clientIP);
  }
  // Metrics may be absent; deps.stats is used without a test and must be set.
  if (deps.metrics) {
    deps.metrics->observeSynthesis(elapsed);
    if (failure != nullptr) deps.metrics->countFailure(observability::failureCause(*failure));
  }
  deps.stats->addRequestStats(failure == nullptr, elapsed,
                              failure == nullptr ? std::string_view{}
                                                 : std::string_view(failure->message));
}

void countBilledWords(const SpeechDependencies& deps, std::string_view keyLabel,
                      const backend::SynthesisSummary& summary) {
  // The test for a positive count also guards the cast below, where -1 would become a huge
  // unsigned number.
  if (deps.metrics == nullptr || !summary.usage || summary.usage->textWords <= 0) return;
  deps.metrics->countTextWords(keyLabel, static_cast<std::uint64_t>(summary.usage->textWords));
}

Error writeFailure(const Error& written) {
  // Too slow passes through unchanged; whatever other kind comes in leaves as cancelled, with its
  // message kept in brackets.
  if (written.kind == ErrorKind::too_slow) return written;
  return make_error("reply cut: the client closed the connection (" + written.message + ")",
                    ErrorKind::cancelled);
}

}  // namespace kestrova::speech
