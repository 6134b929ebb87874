#pragma once
// What the user interface needs from the operating system side. Each host (the Linux desktop, Android)
// implements it; nothing in the user interface talks to a platform in any other way.
#include <QByteArray>
#include <QFuture>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "quorvel/core/services/release_info.h"
#include "quorvel/core/services/update_client.h"
#include "quorvel/core/services/version.h"
#include "quorvel/core/session/runtime_layout.h"
#include "quorvel/core/session/server_process.h"
#include "quorvel/core/session/session_snapshot.h"
#include "quorvel/core/tunnel/relay_endpoint.h"

namespace quorvel::app {

class PlatformServices {
 public:
  // Receives fractions of work done, on whatever thread does the work.
  using Progress = std::function<void(double fraction)>;

  virtual ~PlatformServices() = default;

  // The key of the running platform in the update server's manifest addresses.
  virtual std::string PlatformId() const = 0;
  virtual core::Version AppVersion() const = 0;
  // The root of everything the application keeps.
  virtual std::filesystem::path DataDirectory() const = 0;
  virtual core::ServerProcessLauncher& ProcessLauncher() = 0;
  // The native launcher program, when this platform ships one.
  virtual std::optional<std::string> LauncherPath() const = 0;
  // Whether the settings screen offers to resume the last profile when the device starts.
  virtual bool PlatformFlag() const = 0;
  // Makes the server runtime ready (unpacks it when needed) and loads its layout. Called on a worker thread.
  virtual QFuture<core::RuntimeLayout> PrepareRuntimeAsync(Progress progress) = 0;
  // Every snapshot the session manager publishes, on the thread that published it.
  virtual void OnSnapshotChanged(const core::SessionSnapshot& snapshot) = 0;
  // Offers a text to the system's share sheet; false when this platform cannot share.
  virtual QFuture<bool> ShareTextAsync(const QString& text) = 0;
  // Downloads, verifies and hands a newer release to the system; fails with the reason, and with
  // OperationCancelled once `cancel` is signalled before the release was handed over.
  virtual QFuture<void> InstallUpdateAsync(const core::ReleaseInfo& release, Progress progress,
                                           std::stop_token cancel) = 0;
  // Plays a short embedded sound; does nothing where there is no audio output.
  virtual void PlaySound(const std::string& name, const QByteArray& data) = 0;
  // A relay that takes precedence over QUORVEL_RELAY and the relay setting (a test's relay), or nothing: each
  // session start then chooses QUORVEL_RELAY when it is set, else the relay setting, else the built-in relay.
  virtual std::optional<core::RelayEndpoint> Relay() const { return std::nullopt; }
  // Where the update client asks for the release manifest (the platform key is appended).
  virtual std::string UpdateAddress() const { return core::UpdateClient::DefaultManifestBaseAddress(); }
};

}  // namespace quorvel::app
