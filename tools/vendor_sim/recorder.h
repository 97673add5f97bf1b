// What the simulator remembers for its control endpoints: every synthesis request as it
// arrived, the number of connections that carried one, the number of request heads read
// (whether or not a whole request followed), the answers their clients abandoned, and the requests that the "hold" scenario keeps
// waiting. Shared by all connections; every member is safe from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::vendor_sim {

struct RecordedRequest {
  int connection = 0;  // serial of the connection, from 1
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  // The object that req_params.additions held, parsed and written again; none when absent.
  std::optional<std::string> additions;
};

// Bytes outside "!".."~" and "%" itself become %XX (upper-case hex), so that every field of
// /_sim/requests is one blank-free word.
std::string percent_encode(std::string_view bytes);

class Recorder {
 public:
  // The serial for a connection that carries its first synthesis request.
  int next_connection_serial();
  int connections() const;

  void record(RecordedRequest request);

  // Counts the head of a synthesis request as soon as it has been read: a client that resends
  // a request shows here even when the resent body never arrives.
  void count_head();
  int heads() const;

  // Counts an answer that its client closed the connection before it was complete: seen
  // while the request was held, or as a failed write of the answer.
  void count_abandoned();
  int abandoned() const;

  // The /_sim/requests text: per request, oldest first,
  //   request CONNECTION\n method M\n target T\n header NAME VALUE\n (one a header) body B\n
  //   additions A\n (only when it held an object) end\n
  // with every M, T, NAME, VALUE, B and A percent-encoded.
  std::string requests_text() const;

  // A held request registers its timer and the executor the timer belongs to; release_all()
  // sets every timer registered now, through that executor, to the earliest expiry, the mark
  // of a release that the waiter reads. The waiter calls end_hold()
  // when it wakes, whichever way it woke.
  std::uint64_t begin_hold(boost::asio::any_io_executor executor,
                           std::shared_ptr<boost::asio::steady_timer> timer);
  void end_hold(std::uint64_t id);
  int held() const;
  int release_all();

 private:
  struct Hold {
    boost::asio::any_io_executor executor;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };

  mutable std::mutex mutex_;
  int connections_ = 0;
  int heads_ = 0;
  int abandoned_ = 0;
  std::vector<RecordedRequest> requests_;
  std::uint64_t next_hold_ = 1;
  std::map<std::uint64_t, Hold> holds_;
};

}  // namespace kestrova::vendor_sim
