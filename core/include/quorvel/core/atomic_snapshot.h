#pragma once
// Reading an std::atomic<std::shared_ptr<T>> safely with libstdc++ 12. Its load() takes an internal lock and
// releases it with relaxed order, so a concurrent store or exchange may overwrite the pointer while load() is
// still reading it (ThreadSanitizer reports the race, and weakly ordered processors can act on it). A failed
// compare-exchange releases that lock with the order it is given, here sequentially consistent.
#include <atomic>
#include <memory>

namespace quorvel::core {

// The current value of `slot`, which must never hold a null pointer: comparing with null then always fails and
// hands back the current value.
template <typename T>
std::shared_ptr<T> AtomicSnapshot(std::atomic<std::shared_ptr<T>>& slot) {
  std::shared_ptr<T> current;
  slot.compare_exchange_strong(current, current);
  return current;
}

}  // namespace quorvel::core
