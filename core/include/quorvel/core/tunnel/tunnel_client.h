#pragma once
// Makes a service on a local TCP port reachable through a relay: one pinned control connection, a hello, then
// one fresh pair of connections (local service, relay) joined byte for byte for every remote client.
#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "quorvel/core/event.h"
#include "quorvel/core/tunnel/relay_endpoint.h"
#include "quorvel/core/tunnel/tunnel_state.h"
#include "quorvel/protocol/device_identity.h"
#include "quorvel/protocol/message_channel.h"
#include "quorvel/protocol/wire_format.h"

namespace quorvel::core {

// The waits of the tunnel. The defaults are the product's; tests shorten them.
struct TunnelTimings {
  std::chrono::steady_clock::duration idleTimeout = protocol::ProtocolTimings::IdleTimeout;
  std::chrono::steady_clock::duration pingInterval = protocol::ProtocolTimings::PingInterval;
  std::chrono::steady_clock::duration connectTimeout = RelayEndpoint::ConnectTimeout;
  // Scales the reconnect delays: 1.0 in the product.
  double delayScale = 1.0;
};

class TunnelClient {
 public:
  // Seconds to wait before the next attempt; index 0 only after a session that was online.
  static constexpr std::array<std::chrono::seconds, 6> ReconnectDelays{
      std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
      std::chrono::seconds(8), std::chrono::seconds(15), std::chrono::seconds(30)};
  // Refusals after which the device stops trying.
  static constexpr std::array<protocol::RejectReason, 3> TerminalRejectReasons{
      protocol::RejectReason::UnsupportedVersion, protocol::RejectReason::IdentityConflict,
      protocol::RejectReason::Banned};

  TunnelClient(RelayEndpoint endpoint, protocol::DeviceIdentity identity, std::string clientVersion,
               std::int32_t localPort, TunnelTimings timings = {});

  Event<TunnelState> StateChanged;
  TunnelState State() const;

  // Runs until `token` fires (OperationCancelled), a terminal refusal arrives (normal end), or an error that
  // is not transient escapes. Ends in TunnelOffline however it ends. Run it on a strand of its own.
  asio::awaitable<void> RunAsync(std::stop_token token);

  // Failures that end a session or a stream but not the run: I/O, sockets, TLS authentication, malformed
  // frames, time limits, cancellation.
  static bool IsTransient(std::exception_ptr error);

 private:
  // How one session with the relay ended: refused, failed (and how), or ended after being online.
  struct SessionOutcome {
    std::optional<protocol::RejectReason> refusal;
    ConnectFailure failure = ConnectFailure::None;
  };
  asio::awaitable<SessionOutcome> RunSessionAsync(std::stop_token token);
  // The session on a connected channel: the hello, the reply, and while online the receive loop.
  asio::awaitable<std::optional<protocol::RejectReason>> ServeSessionAsync(protocol::MessageChannel& channel,
                                                                           std::stop_token token);
  asio::awaitable<void> KeepAliveAsync(protocol::MessageChannel& channel, std::stop_token token);
  asio::awaitable<void> ServeStreamAsync(protocol::StreamToken streamToken, std::stop_token token);
  void SetState(TunnelState next);

  RelayEndpoint endpoint_;
  protocol::DeviceIdentity identity_;
  std::string clientVersion_;
  std::int32_t localPort_;
  TunnelTimings timings_;
  mutable std::mutex gate_;
  TunnelState state_;
};

}  // namespace quorvel::core
