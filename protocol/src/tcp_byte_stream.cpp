/*
 * Offers a TCP socket as a byte stream. Reads and writes try the non-blocking socket at once and
 * wait for readiness only when it would block, then try again. Each side waits through its own
 * StopBridge, and on success tells turns_ whether it had to wait.
 */
#include "quorvel/protocol/tcp_byte_stream.h"

#include <sys/socket.h>
#include <asio/buffer.hpp>

#include <system_error>

namespace quorvel::protocol {

// The executor is taken from socket_ because the parameter has been moved from by then, which
// needs socket_ to be declared before executor_.
TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), executor_(socket_.get_executor()), readStop_(executor_), writeStop_(executor_) {
  std::error_code ignored;  // a socket that is not open fails at its first read or write
  socket_.non_blocking(true, ignored);
}

asio::awaitable<void> TcpByteStream::WaitAsync(asio::ip::tcp::socket::wait_type type, StopBridge& bridge,
                                               std::stop_token stop) {
  co_await bridge.Await(std::move(stop), [&](auto token) { return socket_.async_wait(type, token); });
}

asio::awaitable<std::size_t> TcpByteStream::ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  // For an empty buffer 0 does not mean that the peer has finished.
  if (buffer.empty()) co_return 0;
  bool waited = false;
  for (;;) {
    std::error_code error;
    const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), error);
    if (!error) {
      co_await turns_.CompletedAsync(executor_, waited);
      co_return n;
    }
    // The peer's orderly close arrives as eof and is passed on as 0 bytes, not as an error.
    if (error == asio::error::eof) co_return 0;
    if (error != asio::error::would_block && error != asio::error::try_again) throw std::system_error(error);
    co_await WaitAsync(asio::ip::tcp::socket::wait_read, readStop_, stop);
    waited = true;
  }
}

asio::awaitable<void> TcpByteStream::WriteAllAsync(ByteView bytes, std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  bool waited = false;
  while (!bytes.empty()) {
    std::error_code error;
    // MSG_NOSIGNAL makes a broken connection an error instead of a SIGPIPE. A send may take only
    // part: if 4 of 10 bytes go, the loop continues with the other 6.
    const std::size_t n = socket_.send(asio::buffer(bytes.data(), bytes.size()), MSG_NOSIGNAL, error);
    if (!error) {
      bytes = bytes.subspan(n);
      continue;
    }
    if (error != asio::error::would_block && error != asio::error::try_again) throw std::system_error(error);
    co_await WaitAsync(asio::ip::tcp::socket::wait_write, writeStop_, stop);
    waited = true;
  }
  co_await turns_.CompletedAsync(executor_, waited);
}

asio::awaitable<void> TcpByteStream::FlushAsync(std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  co_return;
}

asio::awaitable<void> TcpByteStream::ShutdownSendAsync(std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  if (sendShut_) co_return;
  // Set before the call, so a failed shutdown is reported once and later calls return quietly.
  sendShut_ = true;
  std::error_code error;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, error);
  if (error) throw std::system_error(error);
}

asio::awaitable<void> TcpByteStream::CloseAsync() {
  // Errors are dropped, so closing a socket that is already closed or disconnected does not throw.
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  co_return;
}

}  // namespace quorvel::protocol
