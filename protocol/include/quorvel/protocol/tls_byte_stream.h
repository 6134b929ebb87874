#pragma once
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "quorvel/protocol/byte_stream.h"
#include "quorvel/protocol/cancellation.h"

namespace quorvel::protocol {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// A TLS stream after its handshake. A peer that closes without close_notify reads as the end of the stream.
class TlsByteStream final : public ByteStream {
 public:
  explicit TlsByteStream(TlsSocket stream);

  TlsSocket& Stream() { return stream_; }

  asio::any_io_executor Executor() const override { return executor_; }
  asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) override;
  asio::awaitable<void> WriteAllAsync(ByteView bytes, std::stop_token stop) override;
  // Each write is sealed into records and sent before it completes, so there is nothing left to flush.
  asio::awaitable<void> FlushAsync(std::stop_token stop) override;
  asio::awaitable<void> CloseAsync() override;

 private:
  TlsSocket stream_;
  asio::any_io_executor executor_;
  StopBridge readStop_;
  StopBridge writeStop_;
};

}  // namespace quorvel::protocol
