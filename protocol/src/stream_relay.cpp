#include "quorvel/protocol/stream_relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <span>

namespace quorvel::protocol {
namespace {

// One direction of a relay; however it ends, it stops the other direction.
asio::awaitable<void> PumpThenStopOther(ByteStream& source, ByteStream& destination, std::stop_source& linked,
                                        std::atomic<std::uint64_t>* copied) {
  try {
    co_await PumpAsync(source, destination, linked.get_token(), copied);
  } catch (...) {
    // The relay swallows the failures of copying; the owner learns of the end by the relay's completion.
  }
  linked.request_stop();
}

}  // namespace

asio::awaitable<void> PumpAsync(ByteStream& source, ByteStream& destination, std::stop_token stop,
                                std::atomic<std::uint64_t>* copied) {
  // Left uninitialised: a stream that only ever carries a few bytes keeps only the pages it touched.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferSize);
  for (;;) {
    std::size_t n = co_await source.ReadSomeAsync(std::span(buffer.get(), kRelayBufferSize), stop);
    if (n == 0) co_return;
    co_await destination.WriteAllAsync(ByteView(buffer.get(), n), stop);
    co_await destination.FlushAsync(stop);
    if (copied != nullptr) copied->fetch_add(n, std::memory_order_relaxed);
  }
}

asio::awaitable<void> RelayAsync(ByteStream& first, ByteStream& second, std::stop_token stop,
                                 RelayCounters counters) {
  using namespace asio::experimental::awaitable_operators;
  std::stop_source linked;
  std::stop_callback link(stop, [&linked] { linked.request_stop(); });
  // Neither pump raises, so this waits for both.
  co_await (PumpThenStopOther(first, second, linked, counters.firstToSecond) &&
            PumpThenStopOther(second, first, linked, counters.secondToFirst));
}

}  // namespace quorvel::protocol
