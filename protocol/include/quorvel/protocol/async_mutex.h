#pragma once
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <stop_token>

namespace quorvel::protocol {

// A lock for coroutines on one executor: one holder, waiters served in arrival order.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // OperationCancelled when `stop` fires while waiting; the lock is then not held.
  asio::awaitable<void> LockAsync(std::stop_token stop);
  void Unlock();

 private:
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake;
    bool granted = false;
  };

  asio::any_io_executor executor_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Holds an AsyncMutex until the end of a scope.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& mutex) : mutex_(mutex) {}
  ~AsyncLockGuard() { mutex_.Unlock(); }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;

 private:
  AsyncMutex& mutex_;
};

}  // namespace quorvel::protocol
