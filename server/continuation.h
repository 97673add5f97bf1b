// A completion token adapter that marks an operation's handler as a continuation of the
// handler that started it: as_continuation(token).
//
// Why: a connection coroutine's next operation is always the continuation of the step it runs
// in. Unmarked, an operation that completes at once (a read whose bytes are already there, a
// write the socket takes whole) is queued for any thread of the io_context, which wakes
// another thread (a futex or an epoll_ctl on the reactor) and moves the coroutine there at
// every step. Marked, it is queued for the thread that is running the coroutine now. The
// handler's executor (the connection's strand), allocator and cancellation slot are those of
// the wrapped handler, so only where the completion is queued changes.
#pragma once

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <type_traits>
#include <utility>

namespace kestrova::server {

template <class Token>
struct continuation_t {
  Token token;
};

template <class Token>
continuation_t<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

template <class Handler>
struct continuation_handler {
  Handler handler;

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(continuation_handler*) { return true; }
};

}  // namespace kestrova::server

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<kestrova::server::continuation_t<Token>, Signatures...> {
  using return_type = typename async_result<Token, Signatures...>::return_type;

  template <class Initiation>
  struct init_wrapper {
    Initiation initiation;

    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(
          kestrova::server::continuation_handler<std::decay_t<Handler>>{
              std::forward<Handler>(handler)},
          std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static return_type initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<Token, Signatures...>(
        init_wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
        token.token, std::forward<Args>(args)...);
  }
};

template <template <typename, typename> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, kestrova::server::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const kestrova::server::continuation_handler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler);
  }
  static auto get(const kestrova::server::continuation_handler<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace boost::asio
