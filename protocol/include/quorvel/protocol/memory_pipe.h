#pragma once
#include <memory>
#include <utility>

#include "quorvel/protocol/byte_stream.h"

namespace quorvel::protocol {

// Two connected in-memory streams: what one writes, the other reads. Closing either ends both directions;
// a shutdown of sending ends the one it writes.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> MakeMemoryPipe(asio::any_io_executor executor);

}  // namespace quorvel::protocol
