#pragma once
// A value that one thread at a time may touch, with the lock that guards it. The value is reached only through a
// Guard, which holds the lock for as long as it lives: whatever takes the value by reference runs with the lock
// held, and says so by its parameter's type rather than by a comment. A Guard is never held across a co_await.
#include <mutex>
#include <utility>

namespace quorvel::relay {

template <typename T>
class Locked {
 public:
  template <typename V>
  class Guard {
   public:
    V* operator->() const { return value_; }
    V& operator*() const { return *value_; }

   private:
    friend class Locked;
    Guard(std::mutex& mutex, V& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    V* value_;
  };

  template <typename... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Waits for the lock and holds it until the guard goes.
  Guard<T> Lock() { return Guard<T>(mutex_, value_); }
  Guard<const T> Lock() const { return Guard<const T>(mutex_, value_); }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace quorvel::relay
