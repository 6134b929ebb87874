#pragma once
// Blocking work (a libcurl transfer, the extraction of an archive) must never run on an executor thread. It runs
// on a thread of its own, owned by WorkerThreads, and its result (or exception) completes back on the executor
// of the coroutine that awaits it.
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorvel::core {

// The threads that run blocking work. Each job gets a thread of its own (transfers can last long and must
// not queue behind each other); finished threads are joined when the next job starts, and the rest when the
// owner is destroyed.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads();

  // The owner of the process's blocking work; it lives until static destruction.
  static WorkerThreads& Shared();

  void Start(std::function<void()> job);

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;  // under gate_
  };
  std::mutex gate_;
  std::list<Worker> workers_;
};

// Awaits `work()` run on a worker thread. The awaiting coroutine's executor is kept busy (its io_context does
// not run out of work) until the result has been handed back to it. Callers pass a named callable (not a
// lambda written inside the co_await expression) and await a named awaitable, for the reason below.
template <typename Work>
auto RunBlockingAsync(Work work) -> asio::awaitable<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto initiate = [executor, work = std::move(work)](auto handler) mutable {
    auto target =
        asio::prefer(asio::get_associated_executor(handler, executor), asio::execution::outstanding_work.tracked);
    auto job = [target, handler = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr error;
      if constexpr (std::is_void_v<Result>) {
        try {
          work();
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(target, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      } else {
        std::optional<Result> result;
        try {
          result.emplace(work());
        } catch (...) {
          error = std::current_exception();
        }
        asio::post(target, [handler = std::move(handler), error, result = std::move(result)]() mutable {
          std::move(handler)(error, result ? std::move(*result) : Result{});
        });
      }
    };
    // The handler is move-only and std::function copies: the job travels behind a shared pointer.
    WorkerThreads::Shared().Start([job = std::make_shared<decltype(job)>(std::move(job))] { (*job)(); });
  };
  // Named, not temporaries: g++ 12 may destroy a temporary of a co_await expression twice.
  if constexpr (std::is_void_v<Result>) {
    auto completion = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable);
    co_await std::move(completion);
  } else {
    auto completion = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        std::move(initiate), asio::use_awaitable);
    Result result = co_await std::move(completion);
    co_return result;
  }
}

}  // namespace quorvel::core
