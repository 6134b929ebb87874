#pragma once
#include <asio/ip/tcp.hpp>

#include "quorvel/protocol/byte_stream.h"
#include "quorvel/protocol/cancellation.h"

namespace quorvel::protocol {

// Reads and writes call the system directly on the non-blocking socket and wait only when it has nothing to give
// or no room: bulk data then costs no trip through the event loop per piece.
class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket);

  asio::ip::tcp::socket& Socket() { return socket_; }

  asio::any_io_executor Executor() const override { return executor_; }
  asio::awaitable<std::size_t> ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) override;
  asio::awaitable<void> WriteAllAsync(ByteView bytes, std::stop_token stop) override;
  // TCP keeps no buffer of ours; with no-delay set every write leaves at once.
  asio::awaitable<void> FlushAsync(std::stop_token stop) override;
  // The kernel sends the FIN after every byte already written.
  asio::awaitable<void> ShutdownSendAsync(std::stop_token stop) override;
  asio::awaitable<void> CloseAsync() override;

 private:
  // Until the socket is ready for `type`, or OperationCancelled when `stop` fires first.
  asio::awaitable<void> WaitAsync(asio::ip::tcp::socket::wait_type type, StopBridge& bridge, std::stop_token stop);

  asio::ip::tcp::socket socket_;
  asio::any_io_executor executor_;
  StopBridge readStop_;
  StopBridge writeStop_;
  TurnTaking turns_;
  bool sendShut_ = false;
};

}  // namespace quorvel::protocol
