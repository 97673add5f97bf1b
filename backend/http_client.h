// The HTTPS client of the backend, on libcurl, and its streaming POST.
//
// Make the first client early in main, before any other thread starts, so that libcurl's
// global initialisation runs single-threaded; afterwards every member is safe from any
// thread. A ResponseBody is driven by the thread that reads it (it blocks that thread while it
// waits for the network), one thread at a time; close it before its client is destroyed.
//
// How the settings map onto libcurl 7.88, whose documentation does not support sharing one
// connection cache between concurrent threads: every exchange runs on a transfer slot of its
// own (an easy handle inside a private multi handle, whose connection cache keeps at most one
// connection). After a complete exchange whose connection is still open the slot goes back to
// an idle list per origin (scheme, host, port and trusted CA file); that list keeps at most
// maxIdlePerHost slots, all lists together at most maxIdle, evicting the longest-idle slot,
// and a slot idle for idleTimeout is closed by a background thread (CURLOPT_MAXAGE_CONN also
// stops libcurl from reusing it). A pooled connection with anything to read (the server has
// closed it) is closed instead of used. A request goes out at most once: libcurl's own resend
// of a request whose reused connection died unanswered is refused, and the call fails as it
// would on a fresh connection. Only the DNS cache is shared between threads, through a
// share handle with real locks; TLS sessions are not, as libcurl before 8.10 races on them
// with OpenSSL.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "backend/byte_source.h"
#include "common/cancellation.h"
#include "common/duration.h"
#include "common/result.h"

namespace kestrova::backend {

class ConnectionPool;

// Header name to value; each is sent once under exactly that name.
using HeaderMap = std::map<std::string, std::string>;

struct HttpClientOptions {
  Duration exchangeLimit = std::chrono::seconds(30);   // whole exchange, streamed body included
  Duration handshakeLimit = std::chrono::seconds(10);  // TCP connect plus TLS handshake
  Duration idleTimeout = std::chrono::seconds(90);
  std::size_t maxIdle = 100;
  std::size_t maxIdlePerHost = 10;
  std::string caFile;  // certificates to trust instead of the system store; empty: the store
};

// The body of one response. The deadline of its exchange stays in force until close(), which
// also happens on destruction. Move-only.
class ResponseBody final : public ByteSource {
 public:
  struct Transfer;

  ResponseBody();
  explicit ResponseBody(std::unique_ptr<Transfer> transfer);
  ResponseBody(ResponseBody&& other) noexcept;
  ResponseBody& operator=(ResponseBody&& other) noexcept;
  ~ResponseBody() override;

  Result<std::size_t> read(char* destination, std::size_t capacity) override;

  // Appends the rest of the body to `out`; on a read error, what arrived before it stays.
  Status readAll(std::string& out);

  // Ends the exchange: a body not read to its end closes the connection, a complete one
  // returns it to the pool.
  void close();

 private:
  std::unique_ptr<Transfer> transfer_;
};

struct HttpResponse {
  int status = 0;
  std::string logId;  // the vendor's X-Tt-Logid; empty without a usable one
  ResponseBody body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` (sent in one piece with Content-Length) to the https address `url` with each
  // of `headers` set once, and returns as soon as the response headers have arrived. The
  // exchange's deadline is the shorter of `timeout` and exchangeLimit, counted from the call;
  // a timeout of zero or below fails at once, before any network traffic. No proxy, cookie or
  // redirect is ever used, and the request is sent at most once; the answer's status is
  // returned whatever it is.
  //
  // A `cancel` that is set, now or at any time until the body is closed, ends the exchange
  // within a moment (its wait is woken): the call or the next read fails with the kind
  // ErrorKind::cancelled, and the connection is closed, never pooled half read. `cancel`
  // must outlive the response body.
  Result<HttpResponse> postStream(std::string_view url, const HeaderMap& headers,
                                  std::string_view body, Duration timeout,
                                  Cancellation* cancel = nullptr);

  // The CA file for exchanges that start from now on (empty: the system store).
  void setCaFile(std::string path);

  // Idle pooled connections now (for tests and diagnostics).
  std::size_t idleConnections() const;

 private:
  std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace kestrova::backend
