#pragma once
// Makes a service on a local TCP port reachable through a relay: one pinned control connection, a hello, then
// one fresh pair of connections (local service, relay) joined byte for byte for every remote client. Given several
// relays, it moves on to the next one whenever a session ends, and the streams follow the relay of the session.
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

  // Starts with the first relay of `relays`. After every session that ends without a terminal refusal (no
  // connection, a handshake that failed, any other refusal, a connection lost while online) the next attempt
  // goes to the next relay, back to the first after the last, after the delay of ReconnectDelays.
  TunnelClient(RelayList relays, protocol::DeviceIdentity identity, std::string clientVersion, std::int32_t localPort,
               TunnelTimings timings = {});
  // One relay, tried again and again.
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
  // `relay` is an element of relays_, which outlives every session.
  asio::awaitable<SessionOutcome> RunSessionAsync(const RelayEndpoint& relay, std::stop_token token);
  // The session on a channel connected to `relay`: the hello, the reply, and while online the receive loop.
  asio::awaitable<std::optional<protocol::RejectReason>> ServeSessionAsync(protocol::MessageChannel& channel,
                                                                           const RelayEndpoint& relay,
                                                                           std::stop_token token);
  asio::awaitable<void> KeepAliveAsync(protocol::MessageChannel& channel, std::stop_token token);
  // A stream attaches at `relay`, the relay of the session that announced it.
  asio::awaitable<void> ServeStreamAsync(protocol::StreamToken streamToken, const RelayEndpoint& relay,
                                         std::stop_token token);
  void SetState(TunnelState next);

  const RelayList relays_;
  protocol::DeviceIdentity identity_;
  std::string clientVersion_;
  std::int32_t localPort_;
  TunnelTimings timings_;
  mutable std::mutex gate_;
  TunnelState state_;
};

}  // namespace quorvel::core
