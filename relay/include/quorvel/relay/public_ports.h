#pragma once
// The public ports of the devices online: bound on the public address, each accepting its remote clients for the
// stream pairing. A device served on a stand-in (its own port held by another program) tries its own port again
// from time to time and, once it can bind it, is reachable at both until it reconnects.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "quorvel/relay/device_session.h"
#include "quorvel/relay/relay_context.h"
#include "quorvel/relay/stream_pairing.h"

namespace quorvel::relay {

class PublicPorts {
 public:
  PublicPorts(RelayContext& relay, StreamPairing& pairing);

  // Opens `acceptor` on the public bind address at `port`; on failure it is left closed.
  std::error_code Listen(asio::ip::tcp::acceptor& acceptor, std::uint16_t port) const;
  // Whether `port` can be handed to device `idHex`: no other device's session holds it, and it can be bound (or
  // this device's earlier session holds it, about to free it).
  bool IsFree(std::uint16_t port, const std::string& idHex) const;
  // Accepts the remote clients of `session` at `listener`, one of its ports, until the session ends.
  void Serve(const std::shared_ptr<DeviceSession>& session, asio::ip::tcp::acceptor& listener);
  // For a session on a stand-in: binds its registered port once that is free, and serves it too.
  asio::awaitable<void> ReclaimRegisteredPortAsync(std::shared_ptr<DeviceSession> session);

 private:
  bool CanBind(std::uint16_t port) const;
  // Takes the next remote client at `listener`, after `failures` failed accepts in a row.
  void AcceptRemoteClient(std::shared_ptr<DeviceSession> session, asio::ip::tcp::acceptor& listener, int failures);

  RelayContext& relay_;
  StreamPairing& pairing_;
};

}  // namespace quorvel::relay
