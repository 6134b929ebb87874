#pragma once
// Frames protocol messages over one byte stream: kind byte, 16-bit big-endian payload length, payload.
#include <asio/awaitable.hpp>
#include <memory>
#include <stop_token>

#include "quorvel/protocol/async_mutex.h"
#include "quorvel/protocol/byte_stream.h"
#include "quorvel/protocol/messages.h"

namespace quorvel::protocol {

// Builds the frame of one message; a text over 255 bytes raises ProtocolException.
Bytes EncodeFrame(const ProtocolMessage& message);

// Any number of senders at once, one reader at a time. After a failed or cancelled send or receive the
// owner disposes the channel: an incomplete frame leaves no way to find the next frame boundary.
class MessageChannel {
 public:
  // `decoding`: how received payloads are read (Decode).
  explicit MessageChannel(std::unique_ptr<ByteStream> stream, Decoding decoding = Decoding::kLenient);

  // The frame is built at the call, before the lock is taken (a text over 255 bytes raises there);
  // under the lock, one write and one flush.
  asio::awaitable<void> SendAsync(const ProtocolMessage& message, std::stop_token stop = {});
  // Frames above 1024 bytes are refused before the payload is read; the end of the stream is EndOfStreamError.
  asio::awaitable<ProtocolMessage> ReceiveAsync(std::stop_token stop = {});
  asio::awaitable<void> DisposeAsync();

  ByteStream& Stream() { return *stream_; }

 private:
  asio::awaitable<void> SendFrameAsync(Bytes frame, std::stop_token stop);

  std::unique_ptr<ByteStream> stream_;
  Decoding decoding_;
  AsyncMutex writeLock_;
};

}  // namespace quorvel::protocol
