#include "quorvel/protocol/async_mutex.h"

#include <algorithm>

#include "quorvel/protocol/cancellation.h"

namespace quorvel::protocol {

asio::awaitable<void> AsyncMutex::LockAsync(std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto waiter = std::make_shared<Waiter>(executor_);
  waiters_.push_back(waiter);
  while (!waiter->granted) {
    try {
      co_await AwaitStoppable(stop, [&waiter](auto token) { return waiter->wake.async_wait(token); });
    } catch (const OperationCancelled&) {
      if (waiter->granted) {
        Unlock();  // handed over just as the caller gave up: pass it on
      } else {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
      }
      throw;
    } catch (const std::system_error&) {
      // The wake-up of a hand-over.
    }
  }
}

void AsyncMutex::Unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the first waiter; the lock never looks free in between.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

}  // namespace quorvel::protocol
