/*
 * Sends HTTP requests over a plain blocking socket and cuts the replies out of the bytes that come
 * back. Received bytes gather in one buffer per connection; a reply is parsed at its front and
 * removed only when complete, so bytes of a following reply stay for the next read. Once a receive
 * reports the end or an error, the connection counts as closed and later reads return at once. The
 * one-request helper runs the whole path: connect, send, read one reply, close.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace kestrova::testing {

namespace {

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

RawConnection::RawConnection(int port, const std::string& host) {
  // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it decides the family.
  const bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Turns off the delay that joins small writes, so pieces sent by separate calls leave promptly.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    // The reason is taken before close, which may overwrite errno. The socket is closed by hand
    // because a destructor does not run for an object whose constructor throws.
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + ": " + reason);
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

int RawConnection::local_port() const {
  // The storage type has room for either address family, and the family filled in tells which
  // layout to read.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// The kernel may take only part of the bytes, so the loop goes on from where it stopped.
// MSG_NOSIGNAL makes a broken connection an error return instead of a signal that would end the
// test process.
bool RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Ends only the sending side: the peer sees the end of input, while its reply can still be read.
void RawConnection::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

// Makes a single receive of at most 65536 bytes, even for a larger `max`; what is not taken stays
// in the kernel's buffer. A 0 may mean timeout or close, and closed() tells which.
std::size_t RawConnection::read_some(std::size_t max, std::chrono::milliseconds timeout) {
  if (closed_ || max == 0) return 0;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, max), 0);
  if (n <= 0) {
    closed_ = true;
    return 0;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

// Adds one receive to the buffer. False means either that the deadline passed or that the
// connection closed, so callers that need the difference look at `closed_`. The time left is
// worked out anew on each call, so a peer that trickles bytes cannot stretch the total.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpReply> RawConnection::read_reply(std::chrono::milliseconds timeout,
                                                   bool head_request) {
  // One deadline covers head and body together. On any nullopt the bytes read so far stay in the
  // buffer, and a later call parses them again from the start.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t header_end;
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpReply reply;
  const std::string head = buffer_.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, so 12 characters are the
  // least that hold it. A shorter line leaves status 0.
  if (reply.status_line.size() >= 12) reply.status = std::stoi(reply.status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The head was cut before its final blank line, so the last header has no line end of its own.
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(pos, end - pos);
    const auto colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  std::size_t consumed = header_end + 4;
  // These replies have no body whatever their headers say; a HEAD reply may give a Content-Length,
  // and waiting for those bytes would run into the deadline.
  const bool no_body = head_request || reply.status == 204 || reply.status == 304 ||
                       (reply.status >= 100 && reply.status < 200);
  if (!no_body) {
    if (auto length = reply.header("Content-Length")) {
      const std::size_t n = std::stoul(*length);
      // `consumed` counts from the start of the buffer: with the head ending at 100 it is 104, and
      // a length of 5 waits for 109 bytes.
      while (buffer_.size() < consumed + n) {
        if (!fill(deadline)) return std::nullopt;
      }
      reply.body = buffer_.substr(consumed, n);
      consumed += n;
    } else if (auto coding = reply.header("Transfer-Encoding");
               coding && iequals(*coding, "chunked")) {
      for (;;) {
        std::size_t size_end;
        while ((size_end = buffer_.find("\r\n", consumed)) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1"
        // gives 26.
        const std::size_t size =
            std::stoul(buffer_.substr(consumed, size_end - consumed), nullptr, 16);
        consumed = size_end + 2;
        // The extra 2 are the line end after the chunk's data. For the last chunk, of size 0, they
        // are the closing blank line, which is consumed before the loop ends.
        while (buffer_.size() < consumed + size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        reply.body += buffer_.substr(consumed, size);
        consumed += size + 2;
        if (size == 0) break;
      }
    } else {
      while (fill(deadline)) {
      }
      // Without either framing only the close marks the end of the body, so a passed deadline
      // means an incomplete reply.
      if (!closed_) return std::nullopt;
      reply.body = buffer_.substr(consumed);
      consumed = buffer_.size();
    }
  }
  // `raw` keeps the chunk sizes and line ends that `body` leaves out.
  reply.raw = buffer_.substr(0, consumed);
  buffer_.erase(0, consumed);
  return reply;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout, std::string* received) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    // A failed fill with the connection still open means the deadline has passed.
    if (!fill(deadline) && !closed_) break;
  }
  if (received) *received = buffer_;
  return closed_;
}

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::string>& headers, const std::string& body) {
  RawConnection connection(port);
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  // A POST with an empty body still states a length of 0.
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  EXPECT_TRUE(connection.send(request));
  auto reply = connection.read_reply(std::chrono::seconds(30), method == "HEAD");
  if (!reply) {
    ADD_FAILURE() << "no reply to " << method << " " << target;
    // The empty reply has status 0, so a caller's own status check fails too.
    return {};
  }
  return *reply;
}

}  // namespace kestrova::testing
