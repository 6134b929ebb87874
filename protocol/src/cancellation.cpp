/*
 * Coroutine sleeps on a steady timer that runs on the awaiting coroutine's executor; DelayAsync
 * passes its wait through AwaitStoppable with a stop token, while TimeoutAsync waits without one.
 */
#include "quorvel/protocol/cancellation.h"

namespace quorvel::protocol {

asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await AwaitStoppable(stop, [&timer](auto token) { return timer.async_wait(token); });
}

asio::awaitable<void> TimeoutAsync(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvel::protocol
