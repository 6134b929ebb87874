#pragma once
// What a relay holds for as long as it runs, besides its server: its state directory (held for this process), its
// certificate and TLS context, and its registry, with the node name claimed in a fleet's.
#include <asio/ssl/context.hpp>
#include <memory>

#include "quorvel/relay/certificate_store.h"
#include "quorvel/relay/device_registry.h"
#include "relay_command_line.h"
#include "state_directory_lock.h"

namespace quorvel::relay {

class RelayState {
 public:
  // Raises when any of it cannot be had: the directory held by another relay, the certificate unreadable, the
  // registry unreachable, or the node name held by a relay that runs.
  explicit RelayState(const RelayRun& run);

  const RelayCertificate& Certificate() const { return certificate_; }
  asio::ssl::context& Tls() { return *tls_; }
  DeviceRegistry& Registry() { return *registry_; }

 private:
  StateDirectoryLock lock_;
  RelayCertificate certificate_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::unique_ptr<DeviceRegistry> registry_;
};

}  // namespace quorvel::relay
