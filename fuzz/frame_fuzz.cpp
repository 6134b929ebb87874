// Arbitrary bytes through the frame reader and Decode. The only acceptable outcomes are messages,
// ProtocolException and EndOfStreamError; every decoded message must survive encoding and decoding again.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "quorvel/protocol/errors.h"
#include "quorvel/protocol/memory_pipe.h"
#include "quorvel/protocol/message_channel.h"

using namespace quorvel::protocol;

namespace {

void CheckRoundTrip(const ProtocolMessage& message) {
  Bytes frame;
  try {
    frame = EncodeFrame(message);
  } catch (const ProtocolException&) {
    return;  // a text whose invalid bytes became replacement characters may no longer fit in 255 bytes
  }
  ProtocolMessage again = Decode(frame[0], ByteView(frame).subspan(3));
  if (!(again == message)) std::abort();
}

asio::awaitable<void> ReadAllFrames(ByteStream& feeder, MessageChannel& channel, ByteView data) {
  co_await feeder.WriteAllAsync(data, {});
  co_await feeder.CloseAsync();
  for (;;) {
    try {
      CheckRoundTrip(co_await channel.ReceiveAsync());
    } catch (const ProtocolException&) {
      co_return;
    } catch (const EndOfStreamError&) {
      co_return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  if (!input.empty()) {
    try {
      CheckRoundTrip(Decode(input[0], input.subspan(1)));
    } catch (const ProtocolException&) {
    }
  }
  asio::io_context io;
  auto [feeder, end] = MakeMemoryPipe(io.get_executor());
  MessageChannel channel(std::move(end));
  bool finished = false;
  asio::co_spawn(io, ReadAllFrames(*feeder, channel, input), [&finished](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);  // anything else is a finding
    finished = true;
  });
  io.run();
  if (!finished) std::abort();  // a reader that never finishes on a closed stream would hang a peer
  return 0;
}
