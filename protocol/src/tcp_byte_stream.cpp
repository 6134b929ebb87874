#include "quorvel/protocol/tcp_byte_stream.h"

#include <asio/buffer.hpp>
#include <asio/write.hpp>

namespace quorvel::protocol {

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), executor_(socket_.get_executor()), readStop_(executor_), writeStop_(executor_) {}

asio::awaitable<std::size_t> TcpByteStream::ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) {
  try {
    co_return co_await readStop_.Await(
        stop, [&](auto token) { return socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), token); });
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::eof) co_return 0;
    throw;
  }
}

asio::awaitable<void> TcpByteStream::WriteAllAsync(ByteView bytes, std::stop_token stop) {
  co_await writeStop_.Await(
      stop, [&](auto token) { return asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), token); });
}

asio::awaitable<void> TcpByteStream::FlushAsync(std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  co_return;
}

asio::awaitable<void> TcpByteStream::CloseAsync() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  co_return;
}

}  // namespace quorvel::protocol
