// How the store's thread runs its work on the connection: one command by its deadline, and
// batches as one pipeline, with their late replies and the reload of flushed scripts.
#include "fleet/redis_store.h"

#include <algorithm>

namespace kestrova::fleet {

namespace {

// compare() cuts its range to the text's length, so a text shorter than the prefix is merely
// unequal.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Gives a job its one answer; later calls do nothing, which lets the failure paths answer a whole
// batch without checking who has been served. A job without a callback is only marked.
void RedisStore::answer(Job& job, Result<RedisReply> reply) {
  if (job.answered) return;
  job.answered = true;
  if (job.done) std::exchange(job.done, nullptr)(std::move(reply));
}

// Sends one command and waits for its reply, with nothing else outstanding on the connection.
// Unlike a batch it has no use for a late reply, so a timeout closes the connection: left open,
// that reply would be read as the answer to the next command.
Result<RedisReply> RedisStore::command(const std::vector<std::string>& argv,
                                       Clock::time_point deadline) {
  if (!connection_.is_open()) return make_error("Redis unusable: " + last_error_);
  const auto left = deadline - Clock::now();
  if (left <= Duration::zero()) return make_error("Redis operation deadline passed");
  connection_.set_write_timeout(left);
  connection_.append(argv);
  std::string why;
  RedisReply converted;
  if (!connection_.flush(why)) {
    disconnect(why);
    return make_error("Redis unusable: " + why);
  }
  switch (connection_.read(deadline, converted, why)) {
    case Read::reply:
      break;
    case Read::timeout:
      why = "no reply within the operation deadline";
      [[fallthrough]];
    case Read::broken:
      disconnect(why);
      return make_error("Redis unusable: " + why);
  }
  // Without authentication every later command would fail as well, so the connection goes. Other
  // error replies are returned as values, and the caller must look at the type.
  if (converted.type == RedisReply::Type::error &&
      (starts_with(converted.text, "NOAUTH") || starts_with(converted.text, "WRONGPASS"))) {
    disconnect(converted.text);
    return make_error("Redis unusable: " + converted.text);
  }
  return converted;
}

// Built at each sending rather than when queued, so a call that runs again after a reload picks up
// the new hash. Two keys and one argument give EVALSHA, hash, "2", key, key, argument; the count
// tells Redis where the keys end.
std::vector<std::string> RedisStore::argv_of(const Job& job) const {
  if (!job.call) return job.argv;
  const Call& call = *job.call;
  std::vector<std::string> argv{"EVALSHA", shas_[call.script.index_],
                                std::to_string(call.keys.size())};
  argv.insert(argv.end(), call.keys.begin(), call.keys.end());
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  return argv;
}

// Replies carry no identity and come in the order of the commands. A job past its deadline is
// therefore answered with an error at once, but its reply is still waited for, until late_until_;
// skipping it would hand it to the next job.
RedisStore::Got RedisStore::await_reply(Job& job, RedisReply& out) {
  for (;;) {
    std::string why;
    switch (connection_.read(job.answered ? late_until_ : job.deadline, out, why)) {
      case Read::reply:
        return job.answered ? Got::late : Got::reply;
      case Read::broken:
        disconnect(why);
        return Got::broken;
      case Read::timeout:
        if (job.answered) {
          disconnect("no reply within the late-reply grace");
          return Got::broken;
        }
        answer(job, make_error("Redis operation deadline passed"));
        // Only the first miss sets the grace, so all the late replies of a pipeline share one
        // limit instead of adding up. New work is turned away before the wait goes on, so that it
        // does not queue behind a slow Redis.
        if (!late_) {
          late_ = true;
          late_until_ = Clock::now() + settings_.lateReplyGrace;
          stop_taking("no reply within the operation deadline");
        }
        break;  // and read on, for the late reply
    }
  }
}

// Writes all the jobs, then reads one reply for each in the same order. `jobs` must not be empty.
// True means every reply was read and the connection is still open; only then are the `noscript`
// marks to be acted on, and the marked jobs are still unanswered.
bool RedisStore::pipeline(std::vector<Job>& jobs, std::vector<bool>& noscript) {
  auto earliest = jobs.front().deadline;
  for (const auto& job : jobs) earliest = std::min(earliest, job.deadline);
  // The whole pipeline is written together, so the job with the least time left bounds the writes.
  connection_.set_write_timeout(earliest - Clock::now());
  for (const auto& job : jobs) connection_.append(argv_of(job));
  noscript.assign(jobs.size(), false);
  std::string why;
  std::string lost_auth;
  bool whole = connection_.flush(why);
  if (!whole) disconnect(why);
  for (std::size_t i = 0; whole && i < jobs.size(); ++i) {
    Job& job = jobs[i];
    RedisReply reply;
    const Got got = await_reply(job, reply);
    if (got == Got::broken) {
      whole = false;
      break;
    }
    if (got == Got::late) {
      // The caller has already had an error, yet the script did run. `late` may turn its reply
      // into a follow-up command, kept until finish_late() because replies are still owed here.
      if (job.call && job.call->late && reply.type != RedisReply::Type::error) {
        auto argv = job.call->late(reply);
        if (!argv.empty()) late_sends_.push_back(std::move(argv));
      }
      continue;
    }
    if (reply.type == RedisReply::Type::error) {
      if (starts_with(reply.text, "NOSCRIPT")) {
        noscript[i] = true;
        continue;
      }
      // Only noted for now: the jobs behind this one may have good replies on the way, and
      // disconnecting here would lose them.
      if (starts_with(reply.text, "NOAUTH") || starts_with(reply.text, "WRONGPASS")) {
        lost_auth = reply.text;
      }
      answer(job, make_error("Redis error: " + reply.text));
      continue;
    }
    answer(job, std::move(reply));
  }
  if (whole && !lost_auth.empty()) {
    disconnect(lost_auth);
    whole = false;
  }
  if (!whole) {
    // Reaches just the jobs still waiting; disconnect() has set last_error_ on each path that
    // leads here.
    for (auto& job : jobs) answer(job, make_error("Redis unusable: " + last_error_));
  }
  return whole;
}

void RedisStore::execute_batch(std::vector<Job>& jobs) {
  std::vector<Job> live;
  for (auto& job : jobs) {
    // A job that expired in the queue is never sent, so Redis does not run what its caller has
    // been told failed.
    if (Clock::now() >= job.deadline) {
      answer(job, make_error("Redis operation deadline passed"));
    } else if (job.call && job.call->script.index_ >= shas_.size()) {
      // Every registered script is loaded before a call can name it: this one never was.
      answer(job, make_error("Redis script not registered with this store"));
    } else {
      live.push_back(std::move(job));
    }
  }
  if (live.empty()) return;
  if (!connection_.is_open()) {
    for (auto& job : live) answer(job, make_error("Redis unusable: " + last_error_));
    return;
  }
  std::vector<bool> noscript;
  if (pipeline(live, noscript)) {
    // The script cache was flushed (SCRIPT FLUSH, a failover): each script is loaded again,
    // once, and its calls run once more.
    std::vector<Job> again;
    for (std::size_t i = 0; i < live.size(); ++i) {
      if (noscript[i]) again.push_back(std::move(live[i]));
    }
    bool loaded = true;
    for (std::size_t index = 0; loaded && !again.empty() && index < shas_.size(); ++index) {
      const bool wanted = std::any_of(again.begin(), again.end(), [index](const Job& job) {
        return job.call && job.call->script.index_ == index;
      });
      if (!wanted) continue;
      std::string text;
      {
        // Other threads may add to scripts_, so the text is copied under the lock. The lock must
        // be gone before command(), which waits on the network and may call disconnect(), which
        // takes the same mutex.
        std::lock_guard lock(mutex_);
        text = scripts_[index];
      }
      auto reply = command({"SCRIPT", "LOAD", std::move(text)}, again.front().deadline);
      loaded = reply.ok() && reply.value().type == RedisReply::Type::text;
      if (loaded) {
        shas_[index] = reply.value().text;
      } else {
        const std::string why = reply.ok() ? "SCRIPT LOAD failed: " + reply.value().text
                                           : reply.error().message;
        for (auto& job : again) answer(job, make_error(why));
      }
    }
    if (!again.empty()) {
      // A second NOSCRIPT is answered as an error, so a call is retried once at most.
      if (loaded && connection_.is_open() && pipeline(again, noscript)) {
        for (std::size_t i = 0; i < again.size(); ++i) {
          if (noscript[i]) {
            answer(again[i], make_error("Redis error: NOSCRIPT after SCRIPT LOAD"));
          }
        }
      }
      // Does nothing for jobs already answered; it serves those left when the connection was lost
      // between the reload and the second run.
      for (auto& job : again) answer(job, make_error("Redis unusable: " + last_error_));
    }
  }
  finish_late();
}

void RedisStore::finish_late() {
  if (!late_ || !connection_.is_open()) return;
  // Every owed reply has come: what they asked for goes out now, behind their scripts.
  if (!late_sends_.empty()) {
    std::vector<Job> sends;
    for (auto& argv : late_sends_) {
      Job job;
      job.argv = std::move(argv);
      job.deadline = Clock::now() + settings_.operationTimeout;
      sends.push_back(std::move(job));
    }
    late_sends_.clear();
    // The follow-ups get a grace of their own. late_ is still set, so await_reply() would not
    // renew it, and the old one may be nearly used up.
    late_until_ = Clock::now() + settings_.lateReplyGrace;
    std::vector<bool> noscript;
    if (!pipeline(sends, noscript)) return;  // dropped already
  }
  // Redis was too slow for the deadline: reconnect with backoff, as after any failure.
  disconnect("no reply within the operation deadline");
}

}  // namespace kestrova::fleet
