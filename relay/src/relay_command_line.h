#pragma once
// quorvel-relay's command line: the options of a relay to run, or one of the operator's commands (devices, ban,
// unban, forget), which open the registry only and leave the relay's options aside.
#include <chrono>
#include <string>
#include <variant>

#include "quorvel/relay/operator_commands.h"
#include "quorvel/relay/postgres_registry.h"
#include "quorvel/relay/relay_options.h"

namespace quorvel::relay {

// A relay to run.
struct RelayRun {
  RelayOptions options;
  // A fleet's shared registry (a PostgreSQL address) in place of relay.db in the state directory, and this relay's
  // node name in it; both empty for a relay on its own.
  std::string registry;
  std::string node;
  int registryConnections = PostgresRegistry::kDefaultConnections;
  std::chrono::milliseconds nodeClaimWait = PostgresRegistry::kDefaultClaimWait;
};

// The program ends at once with this status: the help was shown, or an option refused with its message.
struct ExitStatus {
  int code = 0;
};

using RelayCommandLine = std::variant<RelayRun, OperatorCommand, ExitStatus>;

RelayCommandLine ParseRelayCommandLine(int argc, char** argv);

}  // namespace quorvel::relay
