#include "quorvel/protocol/tls_byte_stream.h"

#include <asio/buffer.hpp>
#include <asio/ssl/error.hpp>
#include <asio/write.hpp>

namespace quorvel::protocol {

TlsByteStream::TlsByteStream(TlsSocket stream)
    : stream_(std::move(stream)),
      executor_(stream_.get_executor()),
      readStop_(executor_),
      writeStop_(executor_) {}

asio::awaitable<std::size_t> TlsByteStream::ReadSomeAsync(std::span<std::uint8_t> buffer, std::stop_token stop) {
  try {
    co_return co_await readStop_.Await(
        stop, [&](auto token) { return stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), token); });
  } catch (const std::system_error& e) {
    // A peer that closes its socket without close_notify truncates the stream: for us it simply ended.
    if (e.code() == asio::error::eof || e.code() == asio::ssl::error::stream_truncated) co_return 0;
    throw;
  }
}

asio::awaitable<void> TlsByteStream::WriteAllAsync(ByteView bytes, std::stop_token stop) {
  co_await writeStop_.Await(
      stop, [&](auto token) { return asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), token); });
}

asio::awaitable<void> TlsByteStream::FlushAsync(std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  co_return;
}

asio::awaitable<void> TlsByteStream::CloseAsync() {
  // No close_notify exchange: waiting for the peer's answer could hang on an untrusted peer.
  std::error_code ignored;
  stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
  co_return;
}

}  // namespace quorvel::protocol
