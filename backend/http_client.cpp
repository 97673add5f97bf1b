// One exchange of the backend's HTTP client: the transfer that drives a pooled slot through a
// POST and its streamed response body, and HttpClient, which sets each transfer up.
#include "backend/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "backend/connection_pool.h"
#include "backend/curl_failure_text.h"
#include "common/text_format.h"

namespace kestrova::backend {

namespace {

// Receive buffer of each transfer: large enough that a 1 MiB record arrives in a few dozen
// callbacks, small enough for a hundred idle slots.
constexpr long kReceiveBufferBytes = 64 * 1024;

// Extra time past the exchange limit after which the pull loop gives up by itself, should
// libcurl not end the transfer at its own deadline.
constexpr Duration kDeadlineGrace = std::chrono::seconds(1);

// libcurl's global state is the library's, one per process whatever the number of clients;
// it is set up by the first client and left for the process's end.
void ensureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long roundUpMillis(Duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<std::int64_t>(ms, 1));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ':' || c == ';') return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Error cancelledError() {
  return make_error("synthesis cancelled: the client closed the connection", ErrorKind::cancelled);
}

// The waker of a transfer's Cancellation: interrupts curl_multi_poll on its multi handle.
void wakeMulti(void* multi) {
  curl_multi_wakeup(static_cast<CURLM*>(multi));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct ResponseBody::Transfer {
  ~Transfer() {
    release();
    if (headerList != nullptr) curl_slist_free_all(headerList);
  }

  // Runs libcurl until `satisfied()` holds or the transfer is over. Bounded by the exchange
  // deadline: libcurl ends the transfer when it passes, and the guard ends it shortly after
  // should libcurl not.
  template <class Satisfied>
  void run(Satisfied satisfied) {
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

  // Ends the transfer with a failure of the client's own; `code` decides whether the text
  // names the deadline.
  void fail(std::string why, CURLcode code) {
    finished = true;
    result = code;
    ownFailure = std::move(why);
  }

  bool failed() const { return finished && (result != CURLE_OK || !ownFailure.empty()); }

  // "<what> <url>: <libcurl's text>: <detail>", with the limit when the deadline passed.
  std::string errorText(std::string_view what) const {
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
  static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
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
  CURLcode firstAttemptResult() const {
    return firstAttemptError.empty() ? CURLE_GOT_NOTHING : CURLE_RECV_ERROR;
  }

  std::string_view libcurlText() const {
    if (!resendRefused) return errorBuffer;
    return firstAttemptError.empty() ? std::string_view("Empty reply from server")
                                     : std::string_view(firstAttemptError);
  }

  // Detaches the easy handle; a complete exchange whose connection stayed open returns the
  // slot to the pool, anything else closes it.
  void release() {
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

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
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
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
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
  void resume() {
    if (!paused) return;
    paused = false;
    const CURLcode rc = curl_easy_pause(slot->easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) fail(curl_easy_strerror(rc), rc);
  }

  ConnectionPool* pool = nullptr;
  std::unique_ptr<Slot> slot;
  bool attached = false;
  std::string url;
  std::string requestBody;
  curl_slist* headerList = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Duration limit{};
  Clock::time_point guardDeadline{};

  bool headersDone = false;
  int status = 0;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string ownFailure;
  bool resendRefused = false;     // libcurl wanted to send the request again
  std::string firstAttemptError;  // the error buffer when it did
  Cancellation* cancel = nullptr;
  bool cancelled = false;  // ended because `cancel` was set
  bool paused = false;     // the body callback paused the transfer: the reader's buffer was full

  char* target = nullptr;
  std::size_t targetCapacity = 0;
  std::size_t targetFilled = 0;
  std::string spill;
  std::size_t spillRead = 0;
};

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
  Transfer& t = *transfer_;
  if (t.spillRead < t.spill.size()) {
    const std::size_t n = std::min(capacity, t.spill.size() - t.spillRead);
    std::memcpy(destination, t.spill.data() + t.spillRead, n);
    t.spillRead += n;
    if (t.spillRead == t.spill.size()) {
      t.spill.clear();
      t.spillRead = 0;
    }
    return n;
  }
  if (!t.finished) {
    t.target = destination;
    t.targetCapacity = capacity;
    t.targetFilled = 0;
    t.resume();
    if (t.targetFilled == 0 && !t.finished) t.run([&t] { return t.targetFilled > 0; });
    const std::size_t filled = t.targetFilled;
    t.target = nullptr;
    t.targetCapacity = t.targetFilled = 0;
    if (filled > 0) return filled;
  }
  if (t.cancelled) return cancelledError();
  if (t.failed()) return Error{t.errorText("reading the response to POST")};
  return std::size_t{0};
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

// ---------------------------------------------------------------------------------------------

namespace {

Result<curl_slist*> buildHeaderList(const HeaderMap& headers) {
  curl_slist* list = nullptr;
  bool ok = true;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      ok = false;
      return;
    }
    list = grown;
  };
  bool haveExpect = false;
  bool haveAccept = false;
  for (const auto& [name, value] : headers) {
    if (!validHeaderName(name)) {
      curl_slist_free_all(list);
      return Error{format("invalid header name %s", name)};
    }
    if (!validHeaderValue(value)) {
      curl_slist_free_all(list);
      return Error{format("invalid value for header %s", name)};
    }
    haveExpect = haveExpect || equalsIgnoringCase(name, "Expect");
    haveAccept = haveAccept || equalsIgnoringCase(name, "Accept");
    // libcurl drops a header written "Name:"; "Name;" sends it with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  // The body goes in one piece without waiting for "100 Continue", and libcurl's own
  // "Accept: */*" is not wanted either.
  if (!haveExpect) add("Expect:");
  if (!haveAccept) add("Accept:");
  if (!ok) {
    curl_slist_free_all(list);
    return Error{"out of memory"};
  }
  return list;
}

// Every option of one exchange; the first one libcurl refuses is reported.
CURLcode configure(ResponseBody::Transfer& t, CURLSH* share, const std::string& caFile,
                   const HttpClientOptions& options) {
  CURL* easy = t.slot->easy;
  CURLcode failed = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (failed == CURLE_OK) failed = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t.errorBuffer);
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.requestBody.size()));
  set(CURLOPT_POSTFIELDS, t.requestBody.data());
  set(CURLOPT_HTTPHEADER, t.headerList);
  set(CURLOPT_TIMEOUT_MS, roundUpMillis(t.limit));
  set(CURLOPT_CONNECTTIMEOUT_MS, roundUpMillis(options.handshakeLimit));
  set(CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options.idleTimeout).count()));
  set(CURLOPT_MAXCONNECTS, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    set(CURLOPT_CAINFO, caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));  // that file alone is trusted
  }
  if (share != nullptr) set(CURLOPT_SHARE, share);
  set(CURLOPT_HEADERFUNCTION, &ResponseBody::Transfer::onHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &ResponseBody::Transfer::onBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_OPENSOCKETFUNCTION, &ResponseBody::Transfer::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &t);
  return failed;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) {
  ensureCurlGlobal();
  pool_ = std::make_unique<ConnectionPool>(std::move(options));
}

HttpClient::~HttpClient() = default;

void HttpClient::setCaFile(std::string path) {
  pool_->setCaFile(std::move(path));
}

std::size_t HttpClient::idleConnections() const {
  return pool_->idleCount();
}

Result<HttpResponse> HttpClient::postStream(std::string_view url, const HeaderMap& headers,
                                            std::string_view body, Duration timeout,
                                            Cancellation* cancel) {
  if (cancel != nullptr && cancel->cancelled()) return cancelledError();
  auto t = std::make_unique<ResponseBody::Transfer>();
  t->url = std::string(url);
  if (timeout <= Duration::zero()) {
    return Error{format("POST %s: deadline exceeded before the request was sent (timeout %v)",
                        t->url, timeout)};
  }
  t->limit = std::min(timeout, pool_->options().exchangeLimit);
  t->guardDeadline = Clock::now() + t->limit + kDeadlineGrace;
  Result<std::string> origin = originOf(t->url);
  if (!origin.ok()) return Error{format("POST %s: %s", t->url, origin.error().message)};
  Result<curl_slist*> list = buildHeaderList(headers);
  if (!list.ok()) return Error{format("POST %s: %s", t->url, list.error().message)};
  t->headerList = list.value();
  t->requestBody = std::string(body);
  t->pool = pool_.get();

  const std::string caFile = pool_->caFile();
  const std::string key = origin.value() + " " + caFile;
  t->slot = pool_->checkout(key);
  if (t->slot == nullptr) t->slot = std::make_unique<Slot>(key);
  if (t->slot->easy == nullptr || t->slot->multi == nullptr) {
    return Error{format("POST %s: cannot create a transfer handle", t->url)};
  }
  if (const CURLcode rc = configure(*t, pool_->share(), caFile, pool_->options()); rc != CURLE_OK) {
    return Error{format("POST %s: %s", t->url, curl_easy_strerror(rc))};
  }
  if (const CURLMcode rc = curl_multi_add_handle(t->slot->multi, t->slot->easy); rc != CURLM_OK) {
    return Error{format("POST %s: %s", t->url, curl_multi_strerror(rc))};
  }
  t->attached = true;
  if (cancel != nullptr) {
    t->cancel = cancel;
    cancel->set_waker(&wakeMulti, t->slot->multi);
  }
  t->run([&t] { return t->headersDone; });
  if (t->cancelled) return cancelledError();
  if (!t->headersDone) return Error{t->errorText("POST")};
  HttpResponse response;
  response.status = t->status;
  response.body = ResponseBody(std::move(t));
  return response;
}

}  // namespace kestrova::backend
