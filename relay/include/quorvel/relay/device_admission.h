#pragma once
// Whether a device's hello lets it in: its protocol version, the limits on new registrations, and the registry's
// answer (its identity, a ban, room and a port for it), asked on the registry's lane. Every refusal is logged,
// counted and sent to the device as a Reject.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/protocol/messages.h"
#include "quorvel/relay/device_registry.h"
#include "quorvel/relay/device_session.h"
#include "quorvel/relay/public_ports.h"
#include "quorvel/relay/refusal_log.h"
#include "quorvel/relay/registry_calls.h"
#include "quorvel/relay/relay_context.h"

namespace quorvel::relay {

class DeviceAdmission {
 public:
  DeviceAdmission(RelayContext& relay, RegistryCalls& registry, PublicPorts& ports);

  // Where the device is served; nothing once it has been refused and its connection closed.
  asio::awaitable<std::optional<Admission>> AdmitAsync(Peer& peer, const protocol::Hello& hello);

 private:
  struct RegistryAnswer {
    bool registryWorks = false;
    std::optional<Admission> admission;  // nothing when the registry was not asked, or failed
    std::optional<Refusal> limited;      // a new id over the registration limits
  };
  // On the registry lane.
  RegistryAnswer AskRegistry(const std::string& key, const protocol::Hello& hello);
  asio::awaitable<void> RefuseAsync(Peer& peer, AdmitOutcome outcome, const std::string& idHex);

  RelayContext& relay_;
  RegistryCalls& registry_;
  PublicPorts& ports_;
};

// Logs and counts the refusal `why` of the device, sends it `reason` (within the handshake time limit) and closes
// its connection.
asio::awaitable<void> RejectAsync(RelayContext& relay, Peer& peer, protocol::RejectReason reason, Refusal why,
                                  std::string_view detail, std::string_view device);

}  // namespace quorvel::relay
