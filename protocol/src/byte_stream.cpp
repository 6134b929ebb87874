/*
 * Helpers over byte streams: one makes a long run of operations that complete without waiting
 * yield to other work on the executor, the other fills a whole buffer from partial reads.
 */
#include "quorvel/protocol/byte_stream.h"

#include <asio/defer.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/protocol/errors.h"

namespace quorvel::protocol {

asio::awaitable<void> TurnTaking::CompletedAsync(const asio::any_io_executor& executor, bool waited) {
  if (waited) {
    immediateRun_ = 0;
  } else if (++immediateRun_ >= kImmediateRunLimit) {
    immediateRun_ = 0;
    co_await asio::defer(executor, asio::use_awaitable);
  }
}

asio::awaitable<void> ReadExactlyAsync(ByteStream& stream, std::span<std::uint8_t> buffer, std::stop_token stop) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    std::size_t n = co_await stream.ReadSomeAsync(buffer.subspan(filled), stop);
    // An end throws even after some bytes have arrived; an empty buffer completes without reading.
    if (n == 0) throw EndOfStreamError();
    filled += n;
  }
}

}  // namespace quorvel::protocol
