#include "relay_state.h"

#include "quorvel/relay/postgres_registry.h"
#include "quorvel/relay/sqlite_registry.h"

namespace quorvel::relay {
namespace {

std::unique_ptr<DeviceRegistry> OpenRegistry(const RelayRun& run) {
  const RelayOptions& options = run.options;
  const RegistryLimits limits{options.portFirst, options.portLast, options.maxDevices, options.reservationLapse,
                              options.provisionalReservation};
  if (run.registry.empty()) return std::make_unique<SqliteRegistry>(options.stateDir / "relay.db", limits);
  auto fleet = std::make_unique<PostgresRegistry>(run.registry, run.node, limits, std::chrono::system_clock::now,
                                                  run.registryConnections);
  // Before anything of the node is touched (its online marks are cleared at the start): a relay that runs under
  // the same name keeps it, and this one ends here.
  fleet->ClaimNode(run.nodeClaimWait);
  return fleet;
}

}  // namespace

RelayState::RelayState(const RelayRun& run)
    : lock_(run.options.stateDir),
      certificate_(LoadOrCreateCertificate(run.options.stateDir, run.options.publicHost)),
      tls_(MakeServerContext(certificate_)),
      registry_(OpenRegistry(run)) {}

}  // namespace quorvel::relay
