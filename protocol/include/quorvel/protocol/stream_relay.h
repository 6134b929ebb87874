#pragma once
#include <asio/awaitable.hpp>
#include <stop_token>

#include "quorvel/protocol/byte_stream.h"

namespace quorvel::protocol {

// Size of the one buffer each direction of a relay owns for its whole life.
inline constexpr std::size_t kRelayBufferSize = 16384;

// Copies one direction until the source ends; every chunk is flushed before the next read.
asio::awaitable<void> PumpAsync(ByteStream& source, ByteStream& destination, std::stop_token stop);

// Joins two streams both ways until either direction ends or fails, or `stop` fires. There is no half-close:
// the other direction is cancelled at once. Always completes normally; the streams stay open for their owner.
// Both streams must share one executor.
asio::awaitable<void> RelayAsync(ByteStream& first, ByteStream& second, std::stop_token stop);

}  // namespace quorvel::protocol
