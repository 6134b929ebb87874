#pragma once
// Runs the relay's registry calls on threads of their own, as many at once as the lane has threads (as many as
// the registry takes), the others queued in order. A call to the database (a round trip to PostgreSQL, or one
// that waits out its time limit because the database stopped answering or a lock is held) then holds no thread
// that serves connections and no lock of the relay's; a hello that needs the registry waits for it, and
// everything else goes on. With one thread, calls run one after another in the order they were handed over.
#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <type_traits>
#include <utility>

namespace quorvel::relay {

class RegistryLane {
 public:
  explicit RegistryLane(unsigned threads = 1) : threads_(std::max(threads, 1u)) {}
  // Runs what was handed over, then ends the threads.
  ~RegistryLane() { threads_.join(); }
  RegistryLane(const RegistryLane&) = delete;
  RegistryLane& operator=(const RegistryLane&) = delete;

  // Runs `work` on the lane once a thread is free after what was handed over before; the awaiting coroutine goes
  // on on its own executor with the result, or the exception `work` raised.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F&>> RunAsync(F work) {
    using Result = std::invoke_result_t<F&>;
    // Made before the co_await: g++ 12 may destroy a temporary of a co_await expression twice.
    auto run = [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); };
    auto done = asio::co_spawn(threads_, std::move(run), asio::use_awaitable);
    co_return co_await std::move(done);
  }

  // Queues `work` behind what was handed over before; nothing waits for it. It must not raise.
  void Post(std::function<void()> work) { asio::post(threads_, std::move(work)); }

 private:
  asio::thread_pool threads_;
};

}  // namespace quorvel::relay
