// The running exchange behind a ResponseBody: the transfer that drives one pooled slot through
// a POST and its streamed response, from the request going out to the slot's release.
//
// Internal to the backend's HTTP client: HttpClient::postStream fills in a Transfer, configures
// its slot with the callbacks below and runs it until the headers have arrived; the
// ResponseBody it returns then drives it. One thread at a time drives a transfer, the one in
// postStream or the one reading the body: every libcurl call on its handles (curl_easy_pause
// included) is made on that thread, and libcurl runs the callbacks there, inside
// curl_multi_perform or curl_easy_pause. The only thing that reaches a transfer from another
// thread is its Cancellation's waker, curl_multi_wakeup, which libcurl allows from any thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backend/connection_pool.h"
#include "backend/http_client.h"
#include "common/cancellation.h"
#include "common/duration.h"
#include "common/result.h"

namespace kestrova::backend {

// Extra time past the exchange limit after which the pull loop gives up by itself, should
// libcurl not end the transfer at its own deadline.
inline constexpr Duration kDeadlineGrace = std::chrono::seconds(1);

// The failure of an exchange whose Cancellation was set.
Error cancelledError();

struct ResponseBody::Transfer {
  // Releases the slot (see release()) and frees the header list.
  ~Transfer();

  // Ends the transfer when `watched` is set, and wakes its wait when that happens; until the
  // slot is released. Call once the easy handle is in the multi handle.
  void watch(Cancellation* watched);

  // Runs libcurl until the response headers have arrived or the transfer is over.
  void runUntilHeaders();

  // Copies at least one byte of the body into `destination` (what a previous piece left over
  // first), or returns 0 at the body's end, or the failure that ended the transfer.
  // `capacity` is positive.
  Result<std::size_t> readBody(char* destination, std::size_t capacity);

  // "<what> <url>: <libcurl's text>: <detail>", with the limit when the deadline passed.
  std::string errorText(std::string_view what) const;

  // libcurl's callbacks; their user data is the transfer.
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);

  // Set up by HttpClient::postStream before the first run.
  ConnectionPool* pool = nullptr;
  std::unique_ptr<Slot> slot;
  bool attached = false;  // the easy handle is in the multi handle
  std::string url;
  std::string requestBody;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Duration limit{};
  Clock::time_point guardDeadline{};

  // What the run has learnt.
  bool headersDone = false;
  int status = 0;
  std::string logId;  // the final answer's X-Tt-Logid
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string ownFailure;
  bool resendRefused = false;     // libcurl wanted to send the request again
  std::string firstAttemptError;  // the error buffer when it did
  Cancellation* cancel = nullptr;
  bool cancelled = false;  // ended because `cancel` was set
  bool paused = false;     // the body callback paused the transfer: the reader's buffer was full

  // The reader's buffer during a read, and what the last piece left over beyond it.
  char* target = nullptr;
  std::size_t targetCapacity = 0;
  std::size_t targetFilled = 0;
  std::string spill;
  std::size_t spillRead = 0;

 private:
  template <class Satisfied>
  void run(Satisfied satisfied);

  void fail(std::string why, CURLcode code);
  bool failed() const;
  CURLcode firstAttemptResult() const;
  std::string_view libcurlText() const;
  void resume();
  void release();
};

}  // namespace kestrova::backend
