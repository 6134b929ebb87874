#pragma once
// A one-shot signal for the coroutines of one strand: Set wakes every waiter, and a waiter that comes later passes
// at once. Everything but the constructor runs on the strand.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <stop_token>

#include "quorvel/protocol/cancellation.h"
#include "quorvel/protocol/errors.h"

namespace quorvel::core {

class StrandSignal {
 public:
  explicit StrandSignal(asio::any_io_executor strand)
      : timer_(std::move(strand), asio::steady_timer::time_point::max()) {}
  StrandSignal(const StrandSignal&) = delete;
  StrandSignal& operator=(const StrandSignal&) = delete;

  bool IsSet() const { return set_; }
  void Set() {
    set_ = true;
    timer_.cancel();
  }

  // Returns once set. Asio's cancellation of the wait (the loser of `||`) raises OperationCancelled.
  asio::awaitable<void> WaitAsync() {
    while (!set_) {
      co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (!set_) throw protocol::OperationCancelled();
    }
  }

  // Returns once set; OperationCancelled when `stop` fires first.
  asio::awaitable<void> WaitAsync(std::stop_token stop) {
    while (!set_) {
      co_await protocol::AwaitStoppable(
          stop, [this](auto token) { return timer_.async_wait(asio::experimental::as_tuple(token)); });
      if (!set_) throw protocol::OperationCancelled();
    }
  }

 private:
  bool set_ = false;
  asio::steady_timer timer_;
};

}  // namespace quorvel::core
