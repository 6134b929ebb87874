#pragma once
// The Linux desktop's side of the user interface: the XDG data directory, the runtime bundle and launcher found
// beside the executable, server processes of the operating system, and sound through Qt Multimedia.
#include <QObject>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform_services.h"
#include "quorvel/core/session/system_process_launcher.h"

class QSoundEffect;
class QTemporaryDir;

namespace quorvel::desktop {

struct DesktopOptions {
  std::filesystem::path dataDirectory;  // empty: the XDG data directory
  std::filesystem::path bundle;         // empty: found relative to the executable
};

class DesktopPlatformServices final : public app::PlatformServices {
 public:
  static constexpr std::int64_t kVersionCode = 1;
  static constexpr const char* kUpdateAddressVariable = "QUORVEL_UPDATE_URL";

  explicit DesktopPlatformServices(DesktopOptions options);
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
  QFuture<void> InstallUpdateAsync(const core::ReleaseInfo& release, Progress progress) override;
  void PlaySound(const std::string& name, const QByteArray& data) override;
  std::string UpdateAddress() const override;

  // The runtime bundle this program uses: the one given, else runtime-bundle.zip where a build tree or an
  // installation keeps it relative to the executable.
  std::filesystem::path BundlePath() const;
  static std::filesystem::path ExecutableDirectory();

 private:
  std::filesystem::path dataDirectory_;
  std::filesystem::path bundle_;
  core::SystemProcessLauncher launcher_;
  std::unique_ptr<QTemporaryDir> soundDirectory_;
  std::map<std::string, QSoundEffect*> sounds_;
};

}  // namespace quorvel::desktop
