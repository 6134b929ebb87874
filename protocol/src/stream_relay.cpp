#include "quorvel/protocol/stream_relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <span>

#include "quorvel/protocol/errors.h"

namespace quorvel::protocol {
namespace {

using Clock = std::chrono::steady_clock;

// What the two directions of one relay share: the stop of both, and the timer that ends the relay when the
// direction left over is slow to end, or when nothing moves for too long. Lives on the streams' executor.
class RelayWatch {
 public:
  RelayWatch(asio::any_io_executor executor, std::stop_token outer, RelayLimits limits)
      : limits_(limits), link_(std::move(outer), Stop{&stop_}), timer_(std::move(executor)) {}

  std::stop_token Token() const { return stop_.get_token(); }
  void Moved() {
    if (limits_.idleTimeout > Clock::duration::zero()) lastMoved_ = Clock::now();
  }
  void DirectionEnded() {
    if (++ended_ == 1) drainBy_ = Clock::now() + limits_.drainTimeout;
    timer_.cancel();
  }

  // Until both directions have ended; stops them when a limit passes first.
  asio::awaitable<void> WatchAsync() {
    while (ended_ < 2) {
      const Clock::time_point deadline = Deadline();
      if (Clock::now() >= deadline) {
        stop_.request_stop();
        co_return;
      }
      timer_.expires_at(deadline);
      std::error_code woken;  // by an end: the deadline is looked at again
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
  }

 private:
  struct Stop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  Clock::time_point Deadline() const {
    Clock::time_point deadline = ended_ > 0 ? drainBy_ : Clock::time_point::max();
    if (limits_.idleTimeout > Clock::duration::zero()) deadline = std::min(deadline, lastMoved_ + limits_.idleTimeout);
    return deadline;
  }

  RelayLimits limits_;
  std::stop_source stop_;
  std::stop_callback<Stop> link_;
  asio::steady_timer timer_;
  Clock::time_point lastMoved_ = Clock::now();
  Clock::time_point drainBy_{};
  int ended_ = 0;
};

// One direction of a relay.
struct Direction {
  ByteStream& source;
  ByteStream& destination;
  std::atomic<std::uint64_t>* copied;
  // The destination takes nothing more: what the source still sends is read and dropped.
  bool dropping = false;
};

asio::awaitable<void> DeliverAsync(Direction& direction, ByteView chunk, std::stop_token stop) {
  try {
    co_await direction.destination.WriteAllAsync(chunk, stop);
    co_await direction.destination.FlushAsync(stop);
    if (direction.copied != nullptr) direction.copied->fetch_add(chunk.size(), std::memory_order_relaxed);
  } catch (const OperationCancelled&) {
    throw;
  } catch (...) {
    direction.dropping = true;  // gone or reset: its own direction ends by itself
  }
}

// Carries `direction` until its source ends, fails or the relay stops, then hands the end on.
asio::awaitable<void> PumpAsync(Direction& direction, Direction& reverse, RelayWatch& watch) {
  // Left uninitialised: a stream that only ever carries a few bytes keeps only the pages it touched.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferSize);
  bool stopped = false;
  try {
    for (;;) {
      const std::size_t n =
          co_await direction.source.ReadSomeAsync(std::span(buffer.get(), kRelayBufferSize), watch.Token());
      if (n == 0) break;
      watch.Moved();
      if (!direction.dropping) co_await DeliverAsync(direction, ByteView(buffer.get(), n), watch.Token());
    }
  } catch (const OperationCancelled&) {
    stopped = true;
  } catch (...) {
    // a source that fails has ended
  }
  if (!stopped && !direction.dropping) {
    try {
      co_await direction.destination.ShutdownSendAsync(watch.Token());
    } catch (...) {
      // the destination is gone already
    }
  }
  if (!direction.source.CarriesHalfClose()) reverse.dropping = true;
  watch.DirectionEnded();
}

}  // namespace

asio::awaitable<void> RelayAsync(ByteStream& first, ByteStream& second, std::stop_token stop, RelayCounters counters,
                                 RelayLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  RelayWatch watch(co_await asio::this_coro::executor, std::move(stop), limits);
  Direction forward{first, second, counters.firstToSecond};
  Direction backward{second, first, counters.secondToFirst};
  // None of the three raises, so this waits for all of them.
  co_await (PumpAsync(forward, backward, watch) && PumpAsync(backward, forward, watch) && watch.WatchAsync());
}

}  // namespace quorvel::protocol
