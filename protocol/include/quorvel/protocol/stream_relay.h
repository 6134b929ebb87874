#pragma once
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "quorvel/protocol/byte_stream.h"

namespace quorvel::protocol {

// Size of the one buffer each direction of a relay owns for its whole life: four full TLS records, so that a
// read of what has arrived and the write that hands it on each move several records at a time. Only the pages a
// stream has touched are resident.
inline constexpr std::size_t kRelayBufferSize = 65536;

// How long the other direction of a relayed stream may go on once one direction has ended, on the device and on
// the relay alike.
inline constexpr std::chrono::seconds kStreamDrainTimeout{30};

// Where a relay adds the bytes it has copied, once per chunk (relaxed: the counts are read from other threads for
// statistics only). Either may be null.
struct RelayCounters {
  std::atomic<std::uint64_t>* firstToSecond = nullptr;
  std::atomic<std::uint64_t>* secondToFirst = nullptr;
};

struct RelayLimits {
  // Once one direction has ended, the other is given this long to end too.
  std::chrono::steady_clock::duration drainTimeout = kStreamDrainTimeout;
  // No byte either way for this long ends the relay; zero: no such limit.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::steady_clock::duration::zero();
};

// Joins two streams both ways. The end of one direction travels on its own: the stream it was copied to gets every
// byte and then the end of its sending direction (ShutdownSendAsync), while the other direction goes on until it
// ends too or `limits.drainTimeout` passes. A source that fails ends its direction as an end does; a destination
// that fails takes nothing more, and what its direction still brings is read and dropped, so that no side is
// left with unread bytes that would make its close a reset. An end read from a stream that does not carry
// half-close (TLS 1.2) ends the direction towards it as well. Ends early when `stop` fires or the idle limit
// passes. Always completes normally; the streams stay open for their owner, who closes them. Both streams must
// share one executor.
asio::awaitable<void> RelayAsync(ByteStream& first, ByteStream& second, std::stop_token stop,
                                 RelayCounters counters = {}, RelayLimits limits = {});

}  // namespace quorvel::protocol
