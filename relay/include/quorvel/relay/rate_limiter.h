#pragma once
// Lets each key (a source address) take a burst at once, then one more per interval. Remembers a bounded number of
// keys: when that many are in use, a key it does not know yet is refused, so a spread-out flood costs bounded
// memory and fails closed. Nothing here locks: the relay keeps its limiters in its tables (RelayTables).
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace quorvel::relay {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultMaxKeys = 100'000;

  RateLimiter(int burst, Clock::duration interval, std::size_t maxKeys = kDefaultMaxKeys);

  // True and counted when `key` may go ahead now.
  bool TryTake(const std::string& key, Clock::time_point now = Clock::now());
  // Forgets keys whose whole burst is available again: they are indistinguishable from new ones.
  void ForgetRested(Clock::time_point now = Clock::now());
  std::size_t Keys() const { return ready_.size(); }

 private:
  Clock::duration interval_;
  Clock::duration burstSpan_;  // burst × interval
  std::size_t maxKeys_;
  // Per key, the time at which its whole burst is available again.
  std::unordered_map<std::string, Clock::time_point> ready_;
};

}  // namespace quorvel::relay
