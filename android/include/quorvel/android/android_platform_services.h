#pragma once
// The Android side of the user interface and the core: the package's directories and version, the launcher
// shipped among the native libraries, the runtime unpacked from the package's asset, the hosting service started
// with the first active session, the share sheet, the system installer for updates, and sounds through the
// sound pool. One instance per process, made by the application object before anything else runs.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform_services.h"
#include "quorvel/android/android_bridge.h"
#include "quorvel/core/services/runtime_preparation.h"
#include "quorvel/core/session/system_process_launcher.h"

namespace quorvel::android {

class AndroidPlatformServices final : public app::PlatformServices {
 public:
  static constexpr const char* kPlatformKey = "android-arm64";
  static constexpr const char* kLauncherFileName = "libquorvel_launcher.so";
  // The reaper program (quorvel/core/session/process_reaper.h), shipped among the native libraries as well.
  static constexpr const char* kReaperFileName = "libquorvel_reaper.so";
  static constexpr const char* kSendAction = "android.intent.action.SEND";
  static constexpr const char* kViewAction = "android.intent.action.VIEW";
  static constexpr const char* kTextType = "text/plain";
  static constexpr const char* kTextExtra = "android.intent.extra.TEXT";
  static constexpr const char* kPackageArchiveType = "application/vnd.android.package-archive";
  static constexpr const char* kUnknownSourcesAction = "android.settings.MANAGE_UNKNOWN_APP_SOURCES";
  static constexpr const char* kPackageAddressPrefix = "package:";
  static constexpr const char* kUpdatesDirectoryName = "updates";
  static constexpr const char* kFileProviderAuthority = "net.quorvel.app.files";
  static constexpr const char* kSoundFilePrefix = "sound-";
  static constexpr const char* kSoundFileSuffix = ".wav";
  static constexpr std::int32_t kNewTask = 0x10000000;
  static constexpr std::int32_t kNewTaskGrantRead = 0x10000001;
  // The sound pool: four streams at once, for a game's sonification.
  static constexpr std::int32_t kSoundStreams = 4;
  static constexpr std::int32_t kUsageGame = 14;
  static constexpr std::int32_t kContentSonification = 4;
  static constexpr float kSoundVolume = 0.8f;

  explicit AndroidPlatformServices(AndroidBridge& bridge);

  std::string PlatformId() const override { return kPlatformKey; }
  core::Version AppVersion() const override;
  std::filesystem::path DataDirectory() const override;
  core::ServerProcessLauncher& ProcessLauncher() override { return launcher_; }
  std::optional<std::string> LauncherPath() const override;
  bool PlatformFlag() const override { return true; }
  QFuture<core::RuntimeLayout> PrepareRuntimeAsync(Progress progress) override;
  void OnSnapshotChanged(const core::SessionSnapshot& snapshot) override;
  QFuture<bool> ShareTextAsync(const QString& text) override;
  QFuture<void> InstallUpdateAsync(const core::ReleaseInfo& release, Progress progress,
                                   std::stop_token cancel) override;
  void PlaySound(const std::string& name, const QByteArray& data) override;

  // The unpacking of the package's runtime asset, for this package version (blocking).
  core::RuntimePreparation RuntimePreparation() const;
  // Whether the battery prompt has had its one chance in this process.
  bool Prompted() const { return prompted_.load() != 0; }
  AndroidBridge& Bridge() const { return bridge_; }

 private:
  AndroidBridge& bridge_;
  core::SystemProcessLauncher launcher_;
  std::atomic<int> prompted_{0};
  std::mutex soundGate_;  // guards the pool and the ids, and serialises PlaySound
  std::unique_ptr<SoundPool> soundPool_;
  std::map<std::string, std::int32_t> soundIds_;
  // Samples whose first request waits for their load to complete; the pool's thread takes them out.
  std::mutex pendingGate_;
  std::set<std::int32_t> pendingPlays_;
  std::set<std::int32_t> loadedEarly_;
};

}  // namespace quorvel::android
