#pragma once
// Cancellation and time limits for coroutines. A cancellation source is std::stop_source and a signal is
// std::stop_token; cancellation surfaces as OperationCancelled, a time limit as TimeoutError.
//
// Threading: the operations cancelled here must run on one strand (or a single-threaded io_context); a stop
// request from any thread is posted to that executor before it touches the operation.
#include <asio/any_io_executor.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <system_error>
#include <type_traits>

#include "quorvel/protocol/errors.h"

namespace quorvel::protocol {

// Joins a std::stop_token to Asio's per-operation cancellation. One bridge serves one operation at a time
// (a stream keeps one per direction, so nothing is allocated per operation).
class StopBridge {
 public:
  using Token = asio::cancellation_slot_binder<asio::use_awaitable_t<>, asio::cancellation_slot>;

  explicit StopBridge(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

  // Awaits the operation that `start(token)` initiates; when `stop` fires first, the operation is cancelled
  // and OperationCancelled is raised.
  template <typename Start>
  std::invoke_result_t<Start, Token> Await(std::stop_token stop, Start start) {
    if (stop.stop_requested()) throw OperationCancelled();
    const std::uint64_t generation = ++state_->generation;
    state_->inFlight = true;
    std::stop_callback onStop(stop, [state = state_, generation] {
      asio::post(state->executor, [state, generation] {
        // A late request must neither reach a finished operation (whose stream may be gone by now) nor a later
        // operation that reuses this bridge.
        if (state->inFlight && state->generation == generation) state->signal.emit(asio::cancellation_type::all);
      });
    });
    struct Finished {
      State& state;
      ~Finished() {
        state.inFlight = false;
        state.signal.slot().clear();  // composed operations leave their forwarding handler behind
      }
    };
    try {
      Finished finished{*state_};
      co_return co_await start(asio::bind_cancellation_slot(state_->signal.slot(), asio::use_awaitable));
    } catch (const std::system_error&) {
      if (stop.stop_requested()) throw OperationCancelled();
      throw;
    }
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
    std::uint64_t generation = 0;
    bool inFlight = false;
  };
  std::shared_ptr<State> state_;
};

// One-off form of StopBridge::Await for operations that are not on a stream's hot path.
template <typename Start>
std::invoke_result_t<Start, StopBridge::Token> AwaitStoppable(std::stop_token stop, Start start) {
  StopBridge bridge(co_await asio::this_coro::executor);
  co_return co_await bridge.Await(std::move(stop), std::move(start));
}

// Waits for `duration`; OperationCancelled when `stop` fires first.
asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration duration, std::stop_token stop);

// Waits for `duration`, the time limit in `co_await (work() || TimeoutAsync(limit))`: Asio's cancellation (that of
// the loser of `||`) ends it early with an error.
asio::awaitable<void> TimeoutAsync(std::chrono::steady_clock::duration duration);

namespace detail {
struct Deadline {
  explicit Deadline(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::stop_source linked;
  bool expired = false;
};
}  // namespace detail

// Runs `work(token)` with a token that fires when `stop` fires or when `timeout` has passed, whichever comes
// first. A run ended by the time limit raises TimeoutError; one ended by `stop` raises OperationCancelled.
template <typename Work>
std::invoke_result_t<Work, std::stop_token> RunWithTimeout(std::stop_token stop,
                                                           std::chrono::steady_clock::duration timeout, Work work) {
  if (stop.stop_requested()) throw OperationCancelled();
  auto deadline = std::make_shared<detail::Deadline>(co_await asio::this_coro::executor);
  std::stop_callback link(stop, [deadline] { deadline->linked.request_stop(); });
  deadline->timer.expires_after(timeout);
  deadline->timer.async_wait([deadline](std::error_code ec) {
    if (!ec) {
      deadline->expired = true;
      deadline->linked.request_stop();
    }
  });
  struct CancelTimer {
    detail::Deadline& d;
    ~CancelTimer() { d.timer.cancel(); }
  } cancelTimer{*deadline};
  try {
    co_return co_await work(deadline->linked.get_token());
  } catch (...) {
    if (deadline->expired && !stop.stop_requested()) throw TimeoutError();
    if (stop.stop_requested()) throw OperationCancelled();
    throw;
  }
}

}  // namespace quorvel::protocol
