#pragma once
// A remote client joined to its device's stream connection byte for byte, until one side ends it, the relay
// stops or the device is cut off.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <stop_token>

#include "quorvel/protocol/bytes.h"
#include "quorvel/relay/pending_stream.h"
#include "quorvel/relay/relay_context.h"

namespace quorvel::relay {

// `early`: what the client sent before the stream was attached, delivered first. `holds` are given back when the
// stream ends; `deviceCut` ends it when the device is cut off.
asio::awaitable<void> RelayStreamAsync(RelayContext& relay, asio::ip::tcp::socket client, protocol::Bytes early,
                                       AttachedConnection attached, RemoteClientHolds holds,
                                       std::shared_ptr<std::stop_source> deviceCut);

}  // namespace quorvel::relay
