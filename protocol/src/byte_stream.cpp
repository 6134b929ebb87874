#include "quorvel/protocol/byte_stream.h"

#include "quorvel/protocol/errors.h"

namespace quorvel::protocol {

asio::awaitable<void> ReadExactlyAsync(ByteStream& stream, std::span<std::uint8_t> buffer, std::stop_token stop) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    std::size_t n = co_await stream.ReadSomeAsync(buffer.subspan(filled), stop);
    if (n == 0) throw EndOfStreamError();
    filled += n;
  }
}

}  // namespace quorvel::protocol
