// A deliberately plain HTTP/1.1 client for tests of the server: raw bytes over one TCP
// connection to loopback, so tests can send malformed, slow, pipelined or oversized requests
// and see the exact reply bytes. Every read has a deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::testing {

struct HttpReply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // every byte of this reply as received

  // The first value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  bool has_header(const std::string& name) const { return header(name).has_value(); }
};

class RawConnection {
 public:
  // Connects to host:port (127.0.0.1 or ::1); aborts the test on failure.
  explicit RawConnection(int port, const std::string& host = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the peer has closed or reset the connection.
  bool send(const std::string& bytes);
  // Reads one reply (Content-Length or chunked framing, or until close); nullopt when the
  // connection closes first or the deadline passes.
  std::optional<HttpReply> read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                      bool head_request = false);
  // True when the server closes the connection (EOF or reset) within the timeout, having sent
  // nothing more; bytes received meanwhile go to `received`.
  bool wait_closed(std::chrono::milliseconds timeout, std::string* received = nullptr);
  void shutdown_write();
  int local_port() const;
  // Reads at most `max` bytes (what has arrived, waiting up to `timeout` for a first byte)
  // and keeps them for later reads; the count read, 0 on a timeout or once the server closed.
  std::size_t read_some(std::size_t max, std::chrono::milliseconds timeout);
  // Every byte received and not yet taken by read_reply; whether the server has closed.
  const std::string& received() const { return buffer_; }
  bool closed() const { return closed_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

// One request on a fresh connection: method, target, extra header lines ("Name: value"),
// body (Content-Length added when the body is not empty or the method is POST).
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers = {}, const std::string& body = "");

}  // namespace kestrova::testing
