/*
 * Answers the user interface's questions about this machine and does its slow work on worker
 * threads. Preparing the runtime and downloading an update each run with their own copies of what
 * they need and give back a future. Paths come from the options when given, otherwise from the XDG
 * rules or the install layout. Sound is handled on the application's thread, which alone touches
 * the cached play function.
 */
#include "desktop_platform_services.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLibrary>
#include <QThread>
#include <QUrl>
#include <cstdlib>

#include "quorvel/core/services/file_log.h"
#include "quorvel/core/services/install_layout.h"
#include "quorvel/core/services/runtime_preparation.h"
#include "quorvel/core/services/update_client.h"
#include "quorvel/core/storage/xdg_directories.h"
#include "worker_future.h"

namespace quorvel::desktop {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUpdatesDirectoryName = "updates";

// Qt plays sound through the desktop's sound server. Without one (a build machine, a server, a session without
// audio) asking Qt for devices only prints warnings, so the sound server's socket is looked for first.
bool SoundServerPresent() {
  // A non-empty PULSE_SERVER counts as a sound server without looking for a socket, since it may
  // name one on another machine.
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr && server[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  // With an error code, exists() answers false for a path it cannot examine instead of throwing.
  std::error_code error;
  return fs::exists(fs::path(runtime) / "pulse" / "native", error) ||
         fs::exists(fs::path(runtime) / "pipewire-0", error);
}

}  // namespace

// The data directory is settled once here, while an empty bundle path is kept empty and resolved
// at each BundlePath call.
DesktopPlatformServices::DesktopPlatformServices(DesktopOptions options, core::DownloadLimits downloadLimits)
    : dataDirectory_(options.dataDirectory.empty() ? core::XdgDataDirectory() : options.dataDirectory),
      bundle_(std::move(options.bundle)),
      downloadLimits_(downloadLimits) {}

DesktopPlatformServices::~DesktopPlatformServices() = default;

std::string DesktopPlatformServices::PlatformId() const { return core::UpdateClient::DefaultPlatform(); }

core::Version DesktopPlatformServices::AppVersion() const { return core::Version::OfThisBuild(); }

std::optional<std::string> DesktopPlatformServices::LauncherPath() const {
  if (auto launcher = core::InstallLayout::OfThisProgram().FindCompanion(core::InstallLayout::kLauncherName)) {
    return launcher->string();
  }
  return std::nullopt;
}

fs::path DesktopPlatformServices::BundlePath() const {
  if (!bundle_.empty()) return bundle_;
  return core::InstallLayout::OfThisProgram().BundlePath();
}

QFuture<core::RuntimeLayout> DesktopPlatformServices::PrepareRuntimeAsync(Progress progress) {
  // These values are read on the calling thread and copied into the lambda, so the worker does not
  // refer to this object.
  const fs::path bundle = BundlePath();
  const fs::path root = dataDirectory_;
  const std::string version = AppVersion().ToString();
  return app::RunOnWorker([bundle, root, version, progress = std::move(progress)] {
    const auto preparation = core::RuntimePreparation::ForBundleFile(root, bundle, version);
    core::PreparationReport report;
    const fs::path runtime = preparation.PrepareRuntime(progress, {}, &report);
    for (const auto& skipped : report.skipped) core::FileLog::Write("Left out of the runtime bundle: " + skipped);
    return core::RuntimeLayout::Load(runtime);
  });
}

QFuture<bool> DesktopPlatformServices::ShareTextAsync(const QString&) {
  // A desktop has no share sheet: the caller copies the text instead.
  return QtFuture::makeReadyFuture(false);
}

QFuture<void> DesktopPlatformServices::InstallUpdateAsync(const core::ReleaseInfo& release, Progress progress,
                                                          std::stop_token cancel) {
  // The copied stop token still shares its state with the caller's stop source, so a stop
  // requested later reaches the running download.
  return app::RunOnWorker([release, progress = std::move(progress), cancel, limits = downloadLimits_] {
    const fs::path directory = core::XdgCacheDirectory() / kUpdatesDirectoryName;
    // If the download throws, neither the log line nor the opening of the folder below is reached.
    const fs::path file = core::UpdateClient::DownloadRelease(release, directory, progress, cancel, limits);
    core::FileLog::Write("Update downloaded and verified: " + file.string());
    // The downloaded file is never run: its folder is opened for the user to install it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [directory] { QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(directory.string()))); },
        Qt::QueuedConnection);
  });
}

void DesktopPlatformServices::PlaySound(const std::string& name, const QByteArray& data) {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  // A call from another thread posts itself to the application's thread, so playerLooked_ and
  // play_ need no lock. The posted call copies the name and data but holds this object by pointer,
  // so the object must still exist when the event loop runs it.
  if (QThread::currentThread() != application->thread()) {
    QMetaObject::invokeMethod(
        application, [this, name, data] { PlaySound(name, data); }, Qt::QueuedConnection);
    return;
  }
  if (!playerLooked_) {
    // Set before the search, so a failed one is remembered as well: later sounds return quietly
    // without looking at the disk again, even if a sound server has started since.
    playerLooked_ = true;
    // Without a sound server there is nothing to play, and nothing worth a warning; without the module neither.
    if (SoundServerPresent()) {
      if (auto path = core::InstallLayout::OfThisProgram().FindCompanion(kSoundModule)) {
        // Destroying a QLibrary does not unload the module, so the resolved function stays valid
        // after this local is gone. If the symbol is not found, resolve gives null and play_ stays
        // null.
        QLibrary module(QString::fromStdString(path->string()));
        play_ = reinterpret_cast<PlayFunction>(module.resolve("quorvel_play_sound"));
      }
    }
  }
  if (play_ != nullptr) play_(name.c_str(), data.constData(), static_cast<std::size_t>(data.size()));
}

std::string DesktopPlatformServices::UpdateAddress() const {
  const char* address = std::getenv(kUpdateAddressVariable);
  // A variable that is set but empty counts as unset.
  return address != nullptr && address[0] != '\0' ? address : core::UpdateClient::DefaultManifestBaseAddress();
}

}  // namespace quorvel::desktop
