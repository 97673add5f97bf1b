// The store's life and thread: queueing work, periodic calls, registered scripts, connecting
// and reconnecting; running the batches is in redis_batches.cpp.
#include "fleet/redis_store.h"

#include <algorithm>

#include "common/live_tasks.h"

namespace kestrova::fleet {

RedisStore::RedisStore(config::RedisEndpoint endpoint, Settings settings, OnState on_state)
    : endpoint_(std::move(endpoint)),
      settings_(settings),
      on_state_(std::move(on_state)),
      backoff_(settings.minBackoff) {
  thread_ = std::thread([this] { loop(); });
}

RedisStore::~RedisStore() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool RedisStore::usable() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void RedisStore::enqueue(Call call, std::function<void(Result<RedisReply>)> done) {
  Job job;
  job.call = std::move(call);
  job.deadline = Clock::now() + settings_.operationTimeout;
  job.done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    // Before the first attempt has ended, wait for it (within the deadline) rather than
    // decide locally what the fleet should decide.
    if (connected_ || !tried_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // Fail at once while Redis is unusable: the caller decides locally.
  job.done(make_error("Redis unusable"));
}

void RedisStore::send(std::vector<std::string> argv) {
  Job job;
  job.argv = std::move(argv);
  job.deadline = Clock::now() + settings_.operationTimeout;
  std::lock_guard lock(mutex_);
  if (!connected_) return;  // what it would have undone expires by itself
  jobs_.push_back(std::move(job));
  wake_.notify_one();
}

ScriptHandle RedisStore::register_script(std::string_view lua) {
  std::unique_lock lock(mutex_);
  const auto known = std::find(scripts_.begin(), scripts_.end(), lua);
  if (known != scripts_.end()) {
    return ScriptHandle(static_cast<std::size_t>(known - scripts_.begin()));
  }
  scripts_.emplace_back(lua);
  const std::size_t index = scripts_.size() - 1;
  // Not connected: the next connection loads it with the others, before it takes any call.
  if (!connected_ || std::this_thread::get_id() == thread_.get_id()) return ScriptHandle(index);
  wake_.notify_one();
  // The loop loads it before the next batch; this ends with that load, or with the connection.
  scripts_loaded_.wait(lock, [&] { return loaded_scripts_ > index || !connected_; });
  return ScriptHandle(index);
}

RedisStore::Periodic RedisStore::every(Duration interval,
                                       std::function<std::optional<Call>()> make) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = ++last_periodic_id_;
  periodic_.push_back({id, interval, std::move(make), Clock::now() + interval});
  wake_.notify_one();
  return Periodic(this, id);
}

void RedisStore::unregister(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  std::erase_if(periodic_, [id](const PeriodicEntry& e) { return e.id == id; });
  // The callback may be running on the Redis thread with its owner's `this`; the owner goes
  // once this returns. From inside that callback, waiting would never end.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  periodic_returned_.wait(lock, [&] { return running_periodic_ != id; });
}

void RedisStore::set_state(bool usable, const std::string& detail) {
  const int state = usable ? 1 : 0;
  if (state == state_) return;
  const bool first = state_ == -1;
  state_ = state;
  if (on_state_) on_state_(usable, first, detail);
}

void RedisStore::disconnect(const std::string& why) {
  connection_.close();
  last_error_ = why;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    tried_ = true;
    next_connect_ = Clock::now() + backoff_;
    dropped.swap(jobs_);
  }
  scripts_loaded_.notify_all();
  backoff_ = std::min(settings_.maxBackoff, backoff_ * 2);
  late_ = false;
  late_sends_.clear();  // what they would have given back expires by itself
  for (auto& job : dropped) {
    if (job.done) job.done(make_error("Redis unusable: " + why));
  }
  set_state(false, why);
}

void RedisStore::stop_taking(const std::string& why) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    tried_ = true;
    dropped.swap(jobs_);
  }
  scripts_loaded_.notify_all();
  for (auto& job : dropped) {
    if (job.done) job.done(make_error("Redis unusable: " + why));
  }
  set_state(false, why);
}

bool RedisStore::load_scripts(Clock::time_point deadline) {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mutex_);
    texts.assign(scripts_.begin() + static_cast<std::ptrdiff_t>(shas_.size()), scripts_.end());
  }
  for (const auto& text : texts) {
    auto loaded = command({"SCRIPT", "LOAD", text}, deadline);
    if (!loaded.ok()) return false;  // disconnect() already ran
    if (loaded.value().type == RedisReply::Type::error) {
      disconnect("SCRIPT LOAD: " + loaded.value().text);
      return false;
    }
    shas_.push_back(loaded.value().text);
    {
      std::lock_guard lock(mutex_);
      loaded_scripts_ = shas_.size();
    }
    scripts_loaded_.notify_all();
  }
  return true;
}

void RedisStore::connect() {
  if (const Status opened = connection_.open(endpoint_, settings_.connectTimeout); !opened.ok()) {
    disconnect(opened.error().message);
    return;
  }
  const auto deadline = Clock::now() + settings_.connectTimeout;
  auto check = [&](Result<RedisReply> r, std::string_view what) {
    if (!r.ok()) return false;  // disconnect() already ran
    if (r.value().type == RedisReply::Type::error) {
      disconnect(std::string(what) + ": " + r.value().text);
      return false;
    }
    return true;
  };
  if (!endpoint_.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!endpoint_.user.empty()) auth.push_back(endpoint_.user);
    auth.push_back(endpoint_.password);
    if (!check(command(auth, deadline), "AUTH")) return;
  }
  if (endpoint_.db != 0 &&
      !check(command({"SELECT", std::to_string(endpoint_.db)}, deadline), "SELECT")) {
    return;
  }
  shas_.clear();
  {
    std::lock_guard lock(mutex_);
    loaded_scripts_ = 0;
  }
  if (!load_scripts(deadline)) return;
  backoff_ = settings_.minBackoff;
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
    tried_ = true;
  }
  set_state(true, {});
}

void RedisStore::loop() {
  LiveTask live_task;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    if (!connected_ && now >= next_connect_) {
      lock.unlock();
      connect();
      lock.lock();
      continue;
    }
    if (connected_ && loaded_scripts_ < scripts_.size()) {
      // Registered while connected: loaded before any call can name it.
      lock.unlock();
      (void)load_scripts(now + settings_.connectTimeout);
      lock.lock();
      continue;
    }
    auto due = periodic_.end();
    auto next_periodic = Clock::time_point::max();
    for (auto it = periodic_.begin(); it != periodic_.end(); ++it) {
      if (it->next < next_periodic) {
        next_periodic = it->next;
        due = it;
      }
    }
    if (connected_ && due != periodic_.end() && now >= due->next) {
      due->next = now + due->interval;
      const std::uint64_t id = due->id;
      std::optional<Call> call;
      {
        // A copy, called unlocked: its registration may go meanwhile, and waits for this.
        auto make = due->make;
        running_periodic_ = id;
        lock.unlock();
        call = make();
        lock.lock();
      }
      running_periodic_ = 0;
      periodic_returned_.notify_all();
      if (call) {
        // `make` may have registered the script it names: loaded first, as for any call.
        const bool load_first = connected_ && loaded_scripts_ < scripts_.size();
        lock.unlock();
        if (load_first) (void)load_scripts(Clock::now() + settings_.connectTimeout);
        std::vector<Job> batch(1);
        batch.front().call = std::move(*call);
        batch.front().deadline = Clock::now() + settings_.operationTimeout;
        execute_batch(batch);
        lock.lock();
      }
      continue;
    }
    if (jobs_.empty()) {
      // Bounded, so that a far-off (or unset) time never overflows the wait.
      const auto until =
          std::min(connected_ ? next_periodic : next_connect_, now + std::chrono::seconds(1));
      wake_.wait_until(lock, until);
      continue;
    }
    // Everything queued goes out as one pipeline: one round trip for all waiting requests.
    std::vector<Job> batch;
    while (!jobs_.empty() && batch.size() < 64) {
      batch.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
    }
    lock.unlock();
    execute_batch(batch);
    lock.lock();
  }
}

}  // namespace kestrova::fleet
