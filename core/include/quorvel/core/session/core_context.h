#pragma once
// The long-lived services and values of the core, built once at start-up and shared by reference.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorvel/core/session/io_thread_pool.h"
#include "quorvel/core/session/runtime_layout.h"
#include "quorvel/core/session/server_process.h"
#include "quorvel/core/storage/app_paths.h"
#include "quorvel/core/storage/identity_store.h"
#include "quorvel/core/storage/profile_store.h"
#include "quorvel/core/storage/settings_service.h"
#include "quorvel/core/tunnel/relay_endpoint.h"

namespace quorvel::core {

class CoreContext {
 public:
  CoreContext(AppPaths paths, RuntimeLayout runtime, ServerProcessLauncher& processLauncher,
              std::optional<std::string> launcherPath, std::string clientVersion, ProfileStore& profileStore,
              SettingsService& settingsService);

  const AppPaths& paths() const { return paths_; }
  const RuntimeLayout& runtime() const { return runtime_; }
  ServerProcessLauncher& processLauncher() const { return processLauncher_; }
  const std::optional<std::string>& launcherPath() const { return launcherPath_; }
  const std::string& clientVersion() const { return clientVersion_; }
  ProfileStore& profileStore() const { return profileStore_; }
  SettingsService& settingsService() const { return settingsService_; }
  IdentityStore& identityStore() const { return *identityStore_; }
  // The relays for a session that starts now, tried in turn: the override when there is one, else
  // RelayEndpoint::Choose with the current relay setting (QUORVEL_RELAY, then the setting, then the built-in
  // relay), so that a changed setting counts from the next start. A malformed value raises std::invalid_argument
  // naming where it came from.
  RelayList relayEndpoint() const;
  // The relays that take precedence over QUORVEL_RELAY and the relay setting (the command line's --relay, a
  // test's relay), or nothing to choose at each start. The only value that may be replaced after construction.
  void setRelayEndpoint(std::optional<RelayList> relays);
  // The io_context the tunnel runs on, with its threads; lives as long as the context.
  IoThreadPool& io() const { return *io_; }

 private:
  AppPaths paths_;
  RuntimeLayout runtime_;
  ServerProcessLauncher& processLauncher_;
  std::optional<std::string> launcherPath_;
  std::string clientVersion_;
  ProfileStore& profileStore_;
  SettingsService& settingsService_;
  std::unique_ptr<IdentityStore> identityStore_;
  mutable std::mutex relayGate_;
  std::optional<RelayList> relayOverride_;
  std::unique_ptr<IoThreadPool> io_;
};

}  // namespace quorvel::core
