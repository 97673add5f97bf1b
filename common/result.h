// Failures as values: an operation that can fail returns its result or an Error carrying the
// message text that a caller logs or shows. Nothing is thrown across subsystems.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kestrova {

// What a caller may need to tell apart without reading the message.
enum class ErrorKind {
  unspecified,
  too_large,         // an input over its size limit
  transport,         // no answer from a peer: connection, TLS, sending, a deadline
  upstream_status,   // a peer answered with a status other than success
  upstream_failure,  // a peer reported a failure inside its answer
  stream,            // reading a peer's answer failed
  bad_data,          // a peer sent data that does not decode
  empty,             // a peer's answer carried nothing usable
  cancelled,         // the work was no longer wanted (its client has gone) and was stopped
  over_budget,       // a memory budget shared by all requests had no room for it
  too_slow,          // a client took its reply too slowly for the limits on writing it
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::unspecified;
};

// Gives `error` a kind, keeping its message.
inline Error with_kind(Error error, ErrorKind kind) {
  error.kind = kind;
  return error;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The outcome of an operation without a result value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::unspecified) {
  return Error{std::move(message), kind};
}

}  // namespace kestrova
