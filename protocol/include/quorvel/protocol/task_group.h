#pragma once
// Work started without awaiting it still has an owner: a TaskGroup counts its tasks and lets the owner wait for
// all of them before the state they use goes away. Lives on one executor (a strand or a single thread).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <memory>

namespace quorvel::protocol {

class TaskGroup {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  explicit TaskGroup(asio::any_io_executor executor);

  // Starts `work` now; a failure goes to `onError` (or is dropped when there is none).
  void Spawn(asio::awaitable<void> work, ErrorHandler onError = {});
  // The same, with `work` running on `where` (a strand of its own, say); its end is still counted, and `onError`
  // still called, on the group's executor.
  void Spawn(asio::any_io_executor where, asio::awaitable<void> work, ErrorHandler onError = {});
  // Completes once no task of the group is running.
  asio::awaitable<void> WaitAllAsync();
  int Running() const { return state_->running; }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : idle(ex, asio::steady_timer::time_point::max()) {}
    int running = 0;
    asio::steady_timer idle;
  };
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::protocol
