#pragma once
// The command groups of quorvel-host. Each adds its subcommands to the app; their callbacks read the shared
// options, which CLI11 has filled in by the time any callback runs.
#include <CLI/CLI.hpp>

#include "host_options.h"

namespace quorvel::cli {

void AddProfileCommands(CLI::App& app, const HostOptions& options);
void AddSettingsCommands(CLI::App& app, const HostOptions& options);
void AddIdentityCommand(CLI::App& app, const HostOptions& options);
void AddHostCommand(CLI::App& app, const HostOptions& options);

}  // namespace quorvel::cli
