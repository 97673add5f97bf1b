// HttpClient, which sets up each exchange of the backend's HTTP client: libcurl's global state,
// the checks and header list of a request, every option of its transfer slot, and the first
// run of the transfer (transfer.h) up to the response headers.
#include "backend/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "backend/connection_pool.h"
#include "backend/transfer.h"
#include "common/text_format.h"

namespace kestrova::backend {

namespace {

// Receive buffer of each transfer: large enough that a 1 MiB record arrives in a few dozen
// callbacks, small enough for a hundred idle slots.
constexpr long kReceiveBufferBytes = 64 * 1024;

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
  if (cancel != nullptr) t->watch(cancel);
  t->runUntilHeaders();
  if (t->cancelled) return cancelledError();
  if (!t->headersDone) return Error{t->errorText("POST")};
  HttpResponse response;
  response.status = t->status;
  response.logId = t->logId;
  response.body = ResponseBody(std::move(t));
  return response;
}

}  // namespace kestrova::backend
