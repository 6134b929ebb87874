#pragma once
// The Linux desktop's side of the user interface: the XDG data directory, the runtime bundle and launcher found
// beside the executable, server processes of the operating system, and sound through the sound-player module
// (Qt Multimedia), loaded on the first sound.
#include <QObject>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform_services.h"
#include "quorvel/core/session/system_process_launcher.h"

namespace quorvel::desktop {

struct DesktopOptions {
  std::filesystem::path dataDirectory;  // empty: the XDG data directory
  std::filesystem::path bundle;         // empty: found relative to the executable
};

class DesktopPlatformServices final : public app::PlatformServices {
 public:
  static constexpr const char* kUpdateAddressVariable = "QUORVEL_UPDATE_URL";
  static constexpr const char* kSoundModule = "libquorvel_sound.so";

  // `downloadLimits` bound the time an update's download may take.
  explicit DesktopPlatformServices(DesktopOptions options, core::DownloadLimits downloadLimits = {});
  ~DesktopPlatformServices() override;

  std::string PlatformId() const override;
  core::Version AppVersion() const override;
  std::filesystem::path DataDirectory() const override { return dataDirectory_; }
  core::ServerProcessLauncher& ProcessLauncher() override { return launcher_; }
  std::optional<std::string> LauncherPath() const override;
  bool PlatformFlag() const override { return false; }
  QFuture<core::RuntimeLayout> PrepareRuntimeAsync(Progress progress) override;
  void OnSnapshotChanged(const core::SessionSnapshot&) override {}
  QFuture<bool> ShareTextAsync(const QString&) override;
  QFuture<void> InstallUpdateAsync(const core::ReleaseInfo& release, Progress progress,
                                   std::stop_token cancel) override;
  void PlaySound(const std::string& name, const QByteArray& data) override;
  std::string UpdateAddress() const override;

  // The runtime bundle this program uses: the one given, else the one that comes with the program.
  std::filesystem::path BundlePath() const;

 private:
  std::filesystem::path dataDirectory_;
  std::filesystem::path bundle_;
  core::DownloadLimits downloadLimits_;
  core::SystemProcessLauncher launcher_;
  // The module's play function once it is loaded; null when there is no module or no sound server.
  using PlayFunction = void (*)(const char* name, const char* data, std::size_t size);
  PlayFunction play_ = nullptr;
  bool playerLooked_ = false;
};

}  // namespace quorvel::desktop
