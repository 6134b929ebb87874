/*
 * Carries protocol messages over a byte stream as frames of a kind byte, a 16-bit length and a
 * payload. Sending encodes the whole frame first and writes it under a lock; receiving reads the
 * header, checks the length, then reads and decodes the payload. Receiving takes no lock, so only
 * one receive may run at a time.
 */
#include "quorvel/protocol/message_channel.h"

#include <array>

#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/protocol_texts.h"

namespace quorvel::protocol {

Bytes EncodeFrame(const ProtocolMessage& message) {
  PayloadWriter writer;
  WritePayload(message, writer);
  ByteView payload = writer.WrittenBytes();
  // The largest message has 305 bytes, so the sender sets no limit of its own and writes the low 16 bits.
  auto length = static_cast<std::uint16_t>(payload.size());
  Bytes frame(wire::kFrameHeaderLength + payload.size());
  frame[0] = static_cast<std::uint8_t>(Kind(message));
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  frame[2] = static_cast<std::uint8_t>(length);
  std::copy(payload.begin(), payload.end(), frame.begin() + wire::kFrameHeaderLength);
  return frame;
}

MessageChannel::MessageChannel(std::unique_ptr<ByteStream> stream, Decoding decoding)
    : stream_(std::move(stream)), decoding_(decoding), writeLock_(stream_->Executor()) {}

asio::awaitable<void> MessageChannel::SendAsync(const ProtocolMessage& message, std::stop_token stop) {
  // Not a coroutine: encoding happens during the call, so `message` need not outlive it.
  return SendFrameAsync(EncodeFrame(message), std::move(stop));
}

asio::awaitable<void> MessageChannel::SendFrameAsync(Bytes frame, std::stop_token stop) {
  co_await writeLock_.LockAsync(stop);
  // Held across write and flush, so frames of concurrent senders cannot interleave.
  AsyncLockGuard held(writeLock_);
  co_await stream_->WriteAllAsync(frame, stop);
  co_await stream_->FlushAsync(stop);
}

asio::awaitable<ProtocolMessage> MessageChannel::ReceiveAsync(std::stop_token stop) {
  std::array<std::uint8_t, wire::kFrameHeaderLength> header{};
  co_await ReadExactlyAsync(*stream_, header, stop);
  // Big-endian: the bytes 0x01 0x31 mean 305. An oversized length throws before anything is
  // allocated, leaving its payload unread in the stream.
  std::size_t length = static_cast<std::size_t>(header[1]) << 8 | header[2];
  if (length > wire::kMaxPayloadLength) throw ProtocolException(std::string(texts::kFrameTooLong));
  Bytes payload(length);
  if (length > 0) co_await ReadExactlyAsync(*stream_, payload, stop);
  co_return Decode(header[0], payload, decoding_);
}

asio::awaitable<void> MessageChannel::DisposeAsync() { co_await stream_->CloseAsync(); }

}  // namespace quorvel::protocol
