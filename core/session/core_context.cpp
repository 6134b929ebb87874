#include "quorvel/core/session/core_context.h"

namespace quorvel::core {

CoreContext::CoreContext(AppPaths paths, RuntimeLayout runtime, ServerProcessLauncher& processLauncher,
                         std::optional<std::string> launcherPath, std::string clientVersion, ProfileStore& profileStore,
                         SettingsService& settingsService)
    : paths_(std::move(paths)),
      runtime_(std::move(runtime)),
      processLauncher_(processLauncher),
      launcherPath_(std::move(launcherPath)),
      clientVersion_(std::move(clientVersion)),
      profileStore_(profileStore),
      settingsService_(settingsService),
      identityStore_(std::make_unique<IdentityStore>(paths_)),
      io_(std::make_unique<IoThreadPool>()) {}

RelayList CoreContext::relayEndpoint() const {
  {
    // The list is copied under the lock, so a concurrent setRelayEndpoint cannot change it while
    // the caller reads it.
    std::lock_guard lock(relayGate_);
    if (relayOverride_) return *relayOverride_;
  }
  // Outside the gate: the settings service has its own.
  return RelayEndpoint::Choose(std::nullopt, settingsService_.Current().relay);
}

void CoreContext::setRelayEndpoint(std::optional<RelayList> relays) {
  std::lock_guard lock(relayGate_);
  relayOverride_ = std::move(relays);
}

}  // namespace quorvel::core
