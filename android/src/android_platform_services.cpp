#include "quorvel/android/android_platform_services.h"

#include <QFuture>
#include <fstream>

#include "quorvel/android/hosting_service.h"
#include "quorvel/android/main_activity.h"
#include "quorvel/core/services/file_log.h"
#include "quorvel/core/services/update_client.h"
#include "worker_future.h"

namespace quorvel::android {

namespace fs = std::filesystem;

namespace {

// The reaper program where the package has it; without it a forked copy of the app does the reaper's work.
std::optional<std::filesystem::path> ReaperProgram(AndroidBridge& bridge) {
  const auto path = bridge.NativeLibraryDirectory() / AndroidPlatformServices::kReaperFileName;
  std::error_code error;
  if (std::filesystem::is_regular_file(path, error)) return path;
  return std::nullopt;
}

}  // namespace

AndroidPlatformServices::AndroidPlatformServices(AndroidBridge& bridge)
    : bridge_(bridge), launcher_(core::SystemProcessOptions{.reaper = ReaperProgram(bridge), .exitNotice = {}}) {}

core::Version AndroidPlatformServices::AppVersion() const {
  try {
    return core::Version::Parse(bridge_.OwnPackageVersion().versionName).value_or(core::Version(0, 0, 0));
  } catch (const std::exception& error) {
    // A package manager that fails leaves the version unknown; nothing else depends on it being right.
    core::FileLog::Write(std::string("The package version could not be read: ") + error.what());
    return core::Version(0, 0, 0);
  }
}

fs::path AndroidPlatformServices::DataDirectory() const { return fs::absolute(bridge_.FilesDirectory()); }

std::optional<std::string> AndroidPlatformServices::LauncherPath() const {
  return (bridge_.NativeLibraryDirectory() / kLauncherFileName).string();
}

core::RuntimePreparation AndroidPlatformServices::RuntimePreparation() const {
  // Read at each preparation: an update of the package changes the version, and with it the stamp.
  const PackageVersion version = bridge_.OwnPackageVersion();
  AndroidBridge* bridge = &bridge_;
  auto asset = core::RuntimeBundleAsset::FromStream(
      [bridge] { return bridge->OpenAsset(std::string(core::RuntimePreparation::kArchiveAssetName)); });
  return core::RuntimePreparation(bridge_.NoBackupFilesDirectory(), bridge_.CacheDirectory(), std::move(asset),
                                  version.versionName, version.versionCode);
}

QFuture<core::RuntimeLayout> AndroidPlatformServices::PrepareRuntimeAsync(Progress progress) {
  return app::RunOnWorker([this, progress = std::move(progress)] {
    const core::RuntimePreparation preparation = RuntimePreparation();
    core::PreparationReport report;
    const fs::path runtime = preparation.PrepareRuntime(progress, {}, &report);
    for (const auto& skipped : report.skipped) core::FileLog::Write("Left out of the runtime bundle: " + skipped);
    return core::RuntimeLayout::Load(runtime);
  });
}

void AndroidPlatformServices::OnSnapshotChanged(const core::SessionSnapshot& snapshot) {
  if (!snapshot.IsServerActive()) return;
  HostingService::EnsureStarted(bridge_);
  // The battery prompt has one chance per process: the first active snapshot, if an activity is alive then.
  if (prompted_.exchange(1) == 1) return;
  if (MainActivity* activity = MainActivity::Current()) {
    bridge_.RunOnUiThread([activity] {
      // The activity may have gone in between; only the one that is still current is asked.
      if (MainActivity::Current() == activity) activity->RequestBatteryExemption();
    });
  }
}

QFuture<bool> AndroidPlatformServices::ShareTextAsync(const QString& text) {
  IntentSpec send;
  send.target = IntentSpec::Target::kActivity;
  send.action = kSendAction;
  send.type = kTextType;
  send.extras[kTextExtra] = text.toStdString();
  send.chooser = true;
  send.flags = kNewTask;
  try {
    bridge_.StartActivity(send);
  } catch (...) {
    return QtFuture::makeExceptionalFuture<bool>(std::current_exception());
  }
  return QtFuture::makeReadyFuture(true);
}

QFuture<void> AndroidPlatformServices::InstallUpdateAsync(const core::ReleaseInfo& release, Progress progress,
                                                          std::stop_token cancel) {
  return app::RunOnWorker([this, release, progress = std::move(progress), cancel] {
    if (!bridge_.CanRequestPackageInstalls()) {
      // Nothing is downloaded until the user allows installs from this package.
      IntentSpec settings;
      settings.target = IntentSpec::Target::kActivity;
      settings.action = kUnknownSourcesAction;
      settings.data = std::string(kPackageAddressPrefix) + bridge_.PackageName();
      settings.flags = kNewTask;
      bridge_.StartActivity(settings);
      return;
    }
    const fs::path file = core::UpdateClient::DownloadRelease(release, bridge_.CacheDirectory() / kUpdatesDirectoryName,
                                                              progress, cancel);
    IntentSpec install;
    install.target = IntentSpec::Target::kActivity;
    install.action = kViewAction;
    install.data = bridge_.ContentAddressFor(file, kFileProviderAuthority);
    install.type = kPackageArchiveType;
    install.flags = kNewTaskGrantRead;
    bridge_.StartActivity(install);
  });
}

void AndroidPlatformServices::PlaySound(const std::string& name, const QByteArray& data) {
  std::lock_guard lock(soundGate_);
  if (!soundPool_) {
    soundPool_ = bridge_.CreateSoundPool(kSoundStreams, kUsageGame, kContentSonification);
    if (!soundPool_) return;
    // The pool has one listener for every load: it plays whichever first requests are waiting for their sample.
    SoundPool* pool = soundPool_.get();
    soundPool_->SetOnLoadComplete([this, pool](std::int32_t loaded, std::int32_t status) {
      {
        std::lock_guard waiting(pendingGate_);
        if (pendingPlays_.erase(loaded) == 0) {
          // Completed before its request was recorded: the request plays it when it gets there.
          if (status == 0) loadedEarly_.insert(loaded);
          return;
        }
      }
      if (status == 0) pool->Play(loaded, kSoundVolume, kSoundVolume, 1, 0, 1.0f);
    });
  }
  if (const auto known = soundIds_.find(name); known != soundIds_.end()) {
    soundPool_->Play(known->second, kSoundVolume, kSoundVolume, 1, 0, 1.0f);
    return;
  }
  const fs::path file = bridge_.CacheDirectory() / (kSoundFilePrefix + name + kSoundFileSuffix);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.constData(), data.size());
    if (!out) return;  // no room for the sound: it is simply not played
  }
  const std::int32_t sampleId = soundPool_->Load(file, 1);
  soundIds_[name] = sampleId;
  bool loaded = false;
  {
    std::lock_guard waiting(pendingGate_);
    loaded = loadedEarly_.erase(sampleId) > 0;
    if (!loaded) pendingPlays_.insert(sampleId);
  }
  if (loaded) soundPool_->Play(sampleId, kSoundVolume, kSoundVolume, 1, 0, 1.0f);
}

}  // namespace quorvel::android
