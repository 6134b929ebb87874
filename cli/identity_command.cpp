#include <iostream>

#include "commands.h"
#include "quorvel/core/storage/identity_store.h"

namespace quorvel::cli {

void AddIdentityCommand(CLI::App& app, const HostOptions& options) {
  auto* identity = app.add_subcommand(
      "identity",
      "Print this device's id (hexadecimal), creating the identity on first use. The secret is never shown.");
  identity->callback([&options] {
    const auto device = core::IdentityStore(options.Paths()).GetOrCreate();
    std::cout << device.Id().ToString() << '\n';
  });
}

}  // namespace quorvel::cli
