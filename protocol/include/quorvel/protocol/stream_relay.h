#pragma once
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <stop_token>

#include "quorvel/protocol/byte_stream.h"

namespace quorvel::protocol {

// Size of the one buffer each direction of a relay owns for its whole life: four full TLS records, so that a
// read of what has arrived and the write that hands it on each move several records at a time. Only the pages a
// stream has touched are resident.
inline constexpr std::size_t kRelayBufferSize = 65536;

// Where a relay adds the bytes it has copied, once per chunk (relaxed: the counts are read from other threads for
// statistics only). Either may be null.
struct RelayCounters {
  std::atomic<std::uint64_t>* firstToSecond = nullptr;
  std::atomic<std::uint64_t>* secondToFirst = nullptr;
};

// Copies one direction until the source ends; every chunk is flushed before the next read. Each chunk written is
// added to `copied` when given.
asio::awaitable<void> PumpAsync(ByteStream& source, ByteStream& destination, std::stop_token stop,
                                std::atomic<std::uint64_t>* copied = nullptr);

// Joins two streams both ways until either direction ends or fails, or `stop` fires. There is no half-close:
// the other direction is cancelled at once. Always completes normally; the streams stay open for their owner.
// Both streams must share one executor.
asio::awaitable<void> RelayAsync(ByteStream& first, ByteStream& second, std::stop_token stop,
                                 RelayCounters counters = {});

}  // namespace quorvel::protocol
