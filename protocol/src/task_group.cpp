/*
 * Counts running coroutines and lets a waiter sleep until none is left. Spawn adds one; the
 * completion handler takes one off, and the last cancels the idle timer that WaitAllAsync sleeps
 * on. Handlers share ownership of the state, so it outlives the group if they do.
 */
#include "quorvel/protocol/task_group.h"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

namespace quorvel::protocol {

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(executor), state_(std::make_shared<State>(std::move(executor))) {}

void TaskGroup::Spawn(asio::awaitable<void> work, ErrorHandler onError) {
  Spawn(executor_, std::move(work), std::move(onError));
}

void TaskGroup::Spawn(asio::any_io_executor where, asio::awaitable<void> work, ErrorHandler onError) {
  ++state_->running;
  // The end is counted on the group's executor, wherever the work ran.
  auto ended = [state = state_, onError = std::move(onError)](std::exception_ptr error) {
    // The error is reported before the count drops, so a waiter resumes only after onError has
    // run.
    if (error && onError) onError(error);
    if (--state->running == 0) state->idle.cancel();
  };
  asio::co_spawn(std::move(where), std::move(work), asio::bind_executor(executor_, std::move(ended)));
}

asio::awaitable<void> TaskGroup::WaitAllAsync() {
  while (state_->running > 0) {
    // With no reachable expiry only a cancel ends the wait; the loop then checks the count again.
    state_->idle.expires_at(asio::steady_timer::time_point::max());
    try {
      co_await state_->idle.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
      // woken by the last task's end
    }
  }
}

}  // namespace quorvel::protocol
