// A fixed set of worker threads for blocking calls (the vendor exchange), so that request
// coroutines never block an I/O thread: `run` hands a call to a worker and resumes the
// awaiting coroutine on its own executor when the call returns. A call that throws yields an
// Error instead (logged once), and the worker goes on. Safe from any thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/http_types.h"

namespace kestrova::speech {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);

  // Runs `call` on a worker and gives its result to the awaiting coroutine. R is a Result or
  // Status, so that a thrown exception can be handed back as its Error.
  template <class R>
  server::Awaitable<R> run(std::function<R()> call) {
    auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(std::optional<R>)>(
        [this, &call](auto handler) {
          // The completion handler is move-only; std::function needs a copyable job.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          submit([call = std::move(call), shared]() mutable {
            auto value = std::make_shared<std::optional<R>>();
            // Errors are values: an exception from the call must not end the process, so it
            // becomes the call's failure.
            try {
              value->emplace(call());
            } catch (const std::exception& e) {
              value->emplace(job_failure(e.what()));
            } catch (...) {
              value->emplace(job_failure("unknown exception"));
            }
            auto executor = boost::asio::get_associated_executor(*shared);
            boost::asio::post(
                executor, [shared, value]() mutable { std::move (*shared)(std::move(*value)); });
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }

 private:
  // Logs the exception's text and makes the Error the awaiting coroutine receives.
  static Error job_failure(const char* what);
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kestrova::speech
