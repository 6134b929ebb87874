#include "quorvel/core/session/core_context.h"

namespace quorvel::core {

CoreContext::CoreContext(AppPaths paths, RuntimeLayout runtime, ServerProcessLauncher& processLauncher,
                         std::optional<std::string> launcherPath, std::string clientVersion,
                         ProfileStore& profileStore, SettingsService& settingsService)
    : paths_(std::move(paths)),
      runtime_(std::move(runtime)),
      processLauncher_(processLauncher),
      launcherPath_(std::move(launcherPath)),
      clientVersion_(std::move(clientVersion)),
      profileStore_(profileStore),
      settingsService_(settingsService),
      identityStore_(std::make_unique<IdentityStore>(paths_)),
      relayEndpoint_(RelayEndpoint::DefaultRelay()),
      io_(std::make_unique<IoThreadPool>()) {}

RelayEndpoint CoreContext::relayEndpoint() const {
  std::lock_guard lock(relayGate_);
  return relayEndpoint_;
}

void CoreContext::setRelayEndpoint(RelayEndpoint endpoint) {
  std::lock_guard lock(relayGate_);
  relayEndpoint_ = std::move(endpoint);
}

}  // namespace quorvel::core
