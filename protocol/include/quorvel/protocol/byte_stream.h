#pragma once
// One bidirectional byte stream: a TCP socket, a TLS stream or an in-memory pipe behind one small interface.
// A stream and everything that uses it run on the stream's executor (a strand when several threads run the
// io_context). At most one read and one write are outstanding at a time.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <stop_token>

#include "quorvel/protocol/bytes.h"

namespace quorvel::protocol {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  virtual asio::any_io_executor Executor() const = 0;
  // Completes as soon as at least one byte is available; 0 means the peer ended the stream.
  virtual asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) = 0;
  // Writes every byte or raises.
  virtual asio::awaitable<void> WriteAllAsync(ByteView bytes, std::stop_token stop) = 0;
  // Hands buffered bytes to the transport.
  virtual asio::awaitable<void> FlushAsync(std::stop_token stop) = 0;
  // Ends the sending direction only: the peer reads the end of the stream once it has every byte written before,
  // and this side goes on reading what the peer still sends. Once is enough; a second call does nothing. Raises
  // when the end cannot be sent.
  virtual asio::awaitable<void> ShutdownSendAsync(std::stop_token stop) = 0;
  // Whether the peer may go on sending after this side has read its end. False where an end closes both
  // directions (TLS 1.2, whose close_notify asks the receiver to close as well).
  virtual bool CarriesHalfClose() const { return true; }
  // Ends both directions; the peer then reads the end of the stream. Never raises.
  virtual asio::awaitable<void> CloseAsync() = 0;
};

// How a stream that calls the system directly ends a read or a write. A peer that keeps data coming must not hold
// the thread: after a run of calls that found their data or room without waiting, the turn goes to other work on the
// executor. Deferred, so it goes to the back of this thread's queue without waking another thread.
class TurnTaking {
 public:
  asio::awaitable<void> CompletedAsync(const asio::any_io_executor& executor, bool waited);

 private:
  static constexpr int kImmediateRunLimit = 16;
  int immediateRun_ = 0;
};

// Fills the whole buffer; EndOfStreamError if the stream ends first.
asio::awaitable<void> ReadExactlyAsync(ByteStream& stream, std::span<std::uint8_t> buffer, std::stop_token stop);

}  // namespace quorvel::protocol
