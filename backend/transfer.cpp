// The running transfer of one exchange (see transfer.h), and ResponseBody, which reads through it.
#include "backend/transfer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "backend/curl_failure_text.h"
#include "common/text_format.h"

namespace kestrova::backend {

namespace {

// The waker of a transfer's Cancellation: interrupts curl_multi_poll on its multi handle.
void wakeMulti(void* multi) {
  curl_multi_wakeup(static_cast<CURLM*>(multi));
}

}  // namespace

Error cancelledError() {
  return make_error("synthesis cancelled: the client closed the connection", ErrorKind::cancelled);
}

ResponseBody::Transfer::~Transfer() {
  release();
  if (headerList != nullptr) curl_slist_free_all(headerList);
}

void ResponseBody::Transfer::watch(Cancellation* watched) {
  cancel = watched;
  watched->set_waker(&wakeMulti, slot->multi);
}

// Runs libcurl until `satisfied()` holds or the transfer is over. Bounded by the exchange
// deadline: libcurl ends the transfer when it passes, and the guard ends it shortly after
// should libcurl not.
template <class Satisfied>
void ResponseBody::Transfer::run(Satisfied satisfied) {
  for (;;) {
    if (cancel != nullptr && cancel->cancelled()) {
      cancelled = true;
      fail("the client closed the connection", CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    int running = 0;
    CURLMcode code = curl_multi_perform(slot->multi, &running);
    if (code != CURLM_OK) {
      fail(curl_multi_strerror(code), CURLE_RECV_ERROR);
      return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(slot->multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished = true;
        result = message->data.result;
        if (resendRefused && result != CURLE_OK) result = firstAttemptResult();
      }
    }
    if (finished || satisfied()) return;
    const auto left = guardDeadline - Clock::now();
    if (left <= Duration::zero()) {
      fail(format("no end of the exchange %v after its deadline", kDeadlineGrace),
           CURLE_OPERATION_TIMEDOUT);
      return;
    }
    const auto wait =
        std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1000);
    code = curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(wait), nullptr);
    if (code != CURLM_OK) {
      fail(curl_multi_strerror(code), CURLE_RECV_ERROR);
      return;
    }
  }
}

void ResponseBody::Transfer::runUntilHeaders() {
  run([this] { return headersDone; });
}

Result<std::size_t> ResponseBody::Transfer::readBody(char* destination, std::size_t capacity) {
  if (spillRead < spill.size()) {
    const std::size_t n = std::min(capacity, spill.size() - spillRead);
    std::memcpy(destination, spill.data() + spillRead, n);
    spillRead += n;
    if (spillRead == spill.size()) {
      spill.clear();
      spillRead = 0;
    }
    return n;
  }
  if (!finished) {
    target = destination;
    targetCapacity = capacity;
    targetFilled = 0;
    resume();
    if (targetFilled == 0 && !finished) run([this] { return targetFilled > 0; });
    const std::size_t filled = targetFilled;
    target = nullptr;
    targetCapacity = targetFilled = 0;
    if (filled > 0) return filled;
  }
  if (cancelled) return cancelledError();
  if (failed()) return Error{errorText("reading the response to POST")};
  return std::size_t{0};
}

// Ends the transfer with a failure of the client's own; `code` decides whether the text
// names the deadline.
void ResponseBody::Transfer::fail(std::string why, CURLcode code) {
  finished = true;
  result = code;
  ownFailure = std::move(why);
}

bool ResponseBody::Transfer::failed() const {
  return finished && (result != CURLE_OK || !ownFailure.empty());
}

std::string ResponseBody::Transfer::errorText(std::string_view what) const {
  std::string detail;
  if (!ownFailure.empty()) {
    detail = ownFailure;
  } else if (result == CURLE_OK) {
    detail = "the response ended before its headers";
  } else {
    detail = curlFailureDetail(curl_easy_strerror(result), libcurlText());
  }
  if (result == CURLE_OPERATION_TIMEDOUT) detail += format(" (deadline %v)", limit);
  return format("%s %s: %s", what, url, detail);
}

// libcurl resends a request on a new connection when the reused connection it went out on
// ended before any byte of an answer ("Connection died, retrying a fresh connect"), and no
// option stops it. The vendor may have read the request and bills it: a request that went
// out is never sent again, so once this transfer has sent request bytes it opens no other
// connection. A connection that died while it sat idle never gets this far (checkout).
curl_socket_t ResponseBody::Transfer::onOpenSocket(void* user, curlsocktype,
                                                   curl_sockaddr* address) {
  auto* self = static_cast<Transfer*>(user);
  long sent = 0;
  if (self != nullptr &&
      (curl_easy_getinfo(self->slot->easy, CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK ||
       sent > 0)) {
    if (!self->resendRefused) {
      self->resendRefused = true;
      self->firstAttemptError = self->errorBuffer;
    }
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

// When libcurl decides to resend it drops the first attempt's result; its error text stays,
// written only when that attempt failed receiving (libcurl writes the buffer once a
// transfer). The call reports what the same end reports on a fresh connection: that failure,
// or the empty reply of a vendor that closed without a word.
CURLcode ResponseBody::Transfer::firstAttemptResult() const {
  return firstAttemptError.empty() ? CURLE_GOT_NOTHING : CURLE_RECV_ERROR;
}

std::string_view ResponseBody::Transfer::libcurlText() const {
  if (!resendRefused) return errorBuffer;
  return firstAttemptError.empty() ? std::string_view("Empty reply from server")
                                   : std::string_view(firstAttemptError);
}

// Detaches the easy handle; a complete exchange whose connection stayed open returns the
// slot to the pool, anything else closes it.
void ResponseBody::Transfer::release() {
  // No wake-up may reach the multi handle once it serves another transfer or is gone.
  if (cancel != nullptr) cancel->clear_waker();
  if (!attached) return;
  bool keep = false;
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (finished && !failed()) {
    keep = curl_easy_getinfo(slot->easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
           socket != CURL_SOCKET_BAD;
  }
  curl_multi_remove_handle(slot->multi, slot->easy);
  attached = false;
  // Nothing of this transfer may be reached through the handle once the transfer is gone.
  curl_easy_setopt(slot->easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(slot->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(slot->easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(slot->easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(slot->easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(slot->easy, CURLOPT_OPENSOCKETDATA, nullptr);
  if (keep) {
    slot->socket = socket;
    pool->checkin(std::move(slot));
  } else {
    slot.reset();
  }
}

namespace {

// The id the vendor's support asks for. Only the final answer's counts (a status line starts
// each answer), and only a short printable one is kept: it goes into log lines as it is.
void readLogId(std::string_view line, std::string& logId) {
  constexpr std::string_view kName = "x-tt-logid:";
  constexpr std::size_t kMostBytes = 128;
  if (line.starts_with("HTTP/")) {
    logId.clear();
    return;
  }
  if (line.size() < kName.size()) return;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    const char c = line[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kName[i]) return;
  }
  std::string_view value = line.substr(kName.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  if (value.empty() || value.size() > kMostBytes) return;
  for (const char c : value) {
    if (c <= ' ' || c > '~') return;
  }
  logId.assign(value);
}

}  // namespace

std::size_t ResponseBody::Transfer::onHeader(char* data, std::size_t size, std::size_t count,
                                             void* user) {
  auto* self = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (!self->headersDone) readLogId(line, self->logId);
  if (!self->headersDone && (line == "\r\n" || line == "\n")) {
    long code = 0;
    curl_easy_getinfo(self->slot->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // informational answers are followed by the real one
      self->headersDone = true;
      self->status = static_cast<int>(code);
    }
  }
  return length;
}

// Copies into the reader's buffer while it has room and keeps the rest of that piece for
// the next read. Once the buffer is full the transfer is paused (libcurl keeps the data it
// could not deliver) until the next read: one perform may read many buffers from a fast
// vendor, and a reader that reads slowly, such as a streamed reply, must not see them pile
// up here.
std::size_t ResponseBody::Transfer::onBody(char* data, std::size_t size, std::size_t count,
                                           void* user) {
  auto* self = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::size_t room = self->targetCapacity - self->targetFilled;
  if (room == 0 && length > 0) {
    self->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const std::size_t take = std::min(length, room);
  if (take > 0) {
    std::memcpy(self->target + self->targetFilled, data, take);
    self->targetFilled += take;
  }
  if (take < length) self->spill.append(data + take, length - take);
  return length;
}

// Delivers what a pause held back, into the reader's buffer.
void ResponseBody::Transfer::resume() {
  if (!paused) return;
  paused = false;
  const CURLcode rc = curl_easy_pause(slot->easy, CURLPAUSE_CONT);
  if (rc != CURLE_OK) fail(curl_easy_strerror(rc), rc);
}

// ---------------------------------------------------------------------------------------------

ResponseBody::ResponseBody() = default;
ResponseBody::ResponseBody(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
ResponseBody::ResponseBody(ResponseBody&& other) noexcept = default;
ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept = default;
ResponseBody::~ResponseBody() = default;

void ResponseBody::close() {
  transfer_.reset();
}

Result<std::size_t> ResponseBody::read(char* destination, std::size_t capacity) {
  if (transfer_ == nullptr) return Error{"read from a closed response body"};
  if (capacity == 0) return Error{"read into an empty buffer"};
  return transfer_->readBody(destination, capacity);
}

Status ResponseBody::readAll(std::string& out) {
  constexpr std::size_t kStep = 64 * 1024;
  // Each read adds at least one byte or ends the loop; the exchange deadline bounds the rest.
  for (;;) {
    const std::size_t before = out.size();
    out.resize(before + kStep);
    Result<std::size_t> got = read(out.data() + before, kStep);
    out.resize(before + (got.ok() ? got.value() : 0));
    if (!got.ok()) return got.error();
    if (got.value() == 0) return {};
  }
}

}  // namespace kestrova::backend
