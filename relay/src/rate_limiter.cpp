#include "quorvel/relay/rate_limiter.h"

#include <algorithm>

namespace quorvel::relay {

RateLimiter::RateLimiter(int burst, Clock::duration interval, std::size_t maxKeys)
    : interval_(interval), burstSpan_(interval * std::max(burst, 1)), maxKeys_(maxKeys) {}

bool RateLimiter::TryTake(const std::string& key, Clock::time_point now) {
  auto found = ready_.find(key);
  if (found == ready_.end()) {
    if (ready_.size() >= maxKeys_) ForgetRested(now);
    if (ready_.size() >= maxKeys_) return false;
    found = ready_.emplace(key, now).first;
  }
  // Each take pushes the rested time one interval on; a key may run at most a burst ahead of now.
  Clock::time_point next = std::max(found->second, now) + interval_;
  if (next - now > burstSpan_) return false;
  found->second = next;
  return true;
}

void RateLimiter::ForgetRested(Clock::time_point now) {
  std::erase_if(ready_, [now](const auto& entry) { return entry.second <= now; });
}

}  // namespace quorvel::relay
