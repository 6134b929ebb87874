/*
 * Drives the application's own window through a fixed list of screens and saves a picture of each.
 * Start checks the directories, builds the window over a ShowcasePlatform with a temporary data
 * directory, and hands over to Step. Step prepares a screen, lets it settle, grabs and saves the
 * window, then calls itself for the next index until the list ends or a save fails, and Finish
 * reports the result. The screens build on one another: later ones use the profiles saved for the
 * second and first leave what the one before opened, so their order matters.
 */
#include "screenshot_tour.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPromise>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "app.h"
#include "app_services.h"
#include "console_view_model.h"
#include "home_view_model.h"
#include "main_view_model.h"
#include "platform_services.h"
#include "quorvel/core/services/update_client.h"
#include "quorvel/core/session/system_process_launcher.h"
#include "quorvel/core/storage/profile.h"
#include "quorvel/protocol/errors.h"
#include "settings_view_model.h"
#include "texts.h"
#include "theme.h"
#include "update_dialog_view_model.h"

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

// How long each screen gets to settle (pages, sprites, the scene's next frames) before it is saved.
constexpr int kSettleMs = 450;
// Nothing listens here: in a build that names an update server, the check that the window makes at start fails
// at once, on this machine, and the settings show the check button as that build's window does.
constexpr const char* kNoUpdateAddress = "http://127.0.0.1:9/";
// Where the pictured download stands.
constexpr double kShownDownloadFraction = 0.42;

// A platform with nothing behind it: a runtime that is never unpacked (its layout points at an empty folder),
// no sharing, no sounds, and a download that stays at 42% until it is cancelled.
class ShowcasePlatform final : public app::PlatformServices {
 public:
  explicit ShowcasePlatform(fs::path dataDirectory) : dataDirectory_(std::move(dataDirectory)) {}

  std::string PlatformId() const override { return "linux-x64"; }
  core::Version AppVersion() const override { return core::Version::OfThisBuild(); }
  fs::path DataDirectory() const override { return dataDirectory_; }
  core::ServerProcessLauncher& ProcessLauncher() override { return launcher_; }
  std::optional<std::string> LauncherPath() const override { return std::nullopt; }
  bool PlatformFlag() const override { return false; }
  // The future is ready at once and nothing is unpacked; the layout merely names a folder inside
  // the data directory.
  QFuture<core::RuntimeLayout> PrepareRuntimeAsync(Progress) override {
    core::RuntimeManifest manifest;
    manifest.infoA = "showcase";
    manifest.runtimeDirectory = "runtime";
    manifest.appFile = "server";
    return QtFuture::makeReadyFuture(core::RuntimeLayout(dataDirectory_ / "runtime", manifest));
  }
  void OnSnapshotChanged(const core::SessionSnapshot&) override {}
  QFuture<bool> ShareTextAsync(const QString&) override { return QtFuture::makeReadyFuture(false); }
  QFuture<void> InstallUpdateAsync(const core::ReleaseInfo&, Progress progress, std::stop_token cancel) override {
    // Progress is reported this one time. The future then stays unfinished until a stop is
    // requested, which holds the dialog still for its picture.
    progress(kShownDownloadFraction);
    // Shared, because std::function needs a callable that can be copied and a QPromise can only be
    // moved.
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> download = promise->future();
    // The callback runs inside the request to stop, or right here if the stop was already
    // requested. Emplacing it drops the callback of an earlier download.
    onCancel_.emplace(std::move(cancel), [promise] {
      // The cancellation travels as an exception in the future, so whoever waits can tell it from
      // a finished download. It must be set before finish(), after which the promise takes no more
      // results.
      promise->setException(std::make_exception_ptr(protocol::OperationCancelled()));
      promise->finish();
    });
    return download;
  }
  void PlaySound(const std::string&, const QByteArray&) override {}
  std::string UpdateAddress() const override {
    // A build without an update address keeps reporting none, so its settings are pictured as its
    // users see them.
    return core::UpdateClient::DefaultManifestBaseAddress().empty() ? std::string() : kNoUpdateAddress;
  }

 private:
  fs::path dataDirectory_;
  core::SystemProcessLauncher launcher_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
};

// Made-up details for the dialog. ShowcasePlatform ignores the release it is given, so the
// address, size and checksum are not used for a download.
core::ReleaseInfo ShowcaseRelease() {
  core::ReleaseInfo release;
  release.version = "1.2.0";
  release.notes["en"] = {"The scene follows the server: a hop while it starts, a dance while it runs.",
                         "Copy the address with one press."};
  release.notes["es"] = {"La escena sigue al servidor: salta mientras arranca y baila mientras funciona.",
                         "Copia la dirección con una pulsación."};
  release.url = "http://127.0.0.1:9/quorvel-1.2.0.deb";
  release.size = 48'000'000;
  release.checksum = std::string(64, '0');
  return release;
}

// Goes through the application's own profile store, so the home screen can list the profile. The
// returned entry is what the snapshots need later.
core::ProfileEntry SaveProfile(app::AppServices& services, const std::string& name, core::ProfileOptionA a,
                               core::ProfileOptionB b, core::ProfileOptionC c) {
  core::Profile profile = core::Profile::New();
  profile.name = name;
  profile.optionA = a;
  profile.optionB = b;
  profile.optionC = c;
  return services.profileStore().Add(profile);
}

core::SessionSnapshot Starting(const core::ProfileEntry& entry) {
  core::SessionSnapshot snapshot;
  snapshot.activeEntry = entry;
  snapshot.serverState = core::ServerStarting{};
  snapshot.tunnelState = core::TunnelConnecting{};
  return snapshot;
}

// Starts from the same entry as Starting and replaces both states, so the home screen shows four
// names out of eight places and a public address though no server runs.
core::SessionSnapshot Running(const core::ProfileEntry& entry) {
  core::SessionSnapshot snapshot = Starting(entry);
  core::ServerRunning running;
  running.title = entry.profile.name;
  running.capacity = 8;
  running.names = {"Mara", "tobi_w", "Kestrel", "Juno"};
  snapshot.serverState = running;
  snapshot.tunnelState = core::TunnelOnline::At("eu1.quorvel.net", 41872);
  return snapshot;
}

}  // namespace

// The position in this list is the case number in Prepare, and the text is the file name without
// ".png". A screen added or moved here needs the same change there.
const std::vector<std::string>& TourScreens() {
  static const std::vector<std::string> screens{"01-home-empty",         "02-home-profiles",   "03-new-profile",
                                                "04-settings",           "05-confirm-dialog",  "06-update-dialog",
                                                "07-home-busy",          "08-home-running",    "09-console",
                                                "10-update-downloading", "11-update-cancelled"};
  return screens;
}

// Members are destroyed from the last to the first, so the window goes before the platform it
// refers to, and the platform before the temporary directory.
struct ScreenshotTour::State {
  TourOptions options;
  QTemporaryDir dataDirectory;
  std::unique_ptr<ShowcasePlatform> platform;
  std::unique_ptr<app::DesktopApp> desktop;
  std::vector<core::ProfileEntry> profiles;
  std::function<void(int, const QString&)> done;
  std::size_t next = 0;
  bool finished = false;

  app::MainViewModel& Shell() { return desktop->Shell(); }
  app::AppServices& Services() { return app::AppServices::Current(); }

  // What each screen needs before its picture, in the order of TourScreens().
  void Prepare(std::size_t screen) {
    // Each case starts from the window as the previous picture left it, which is why several begin
    // by going back or clearing the overlay.
    app::MainViewModel& shell = Shell();
    switch (screen) {
      case 0:  // the first start: no profiles yet
        break;
      case 1:
        // The longest name the new-profile screen allows (27 characters) must fit its row.
        profiles.push_back(SaveProfile(Services(), "Friday night crew", core::ProfileOptionA::kMedium,
                                       core::ProfileOptionB::kClassic, core::ProfileOptionC::kNorth));
        profiles.push_back(SaveProfile(Services(), "Ana's creative island 2026!", core::ProfileOptionA::kLarge,
                                       core::ProfileOptionB::kCreative, core::ProfileOptionC::kSouth));
        profiles.push_back(SaveProfile(Services(), "Hardcore weekend", core::ProfileOptionA::kSmall,
                                       core::ProfileOptionB::kExpert, core::ProfileOptionC::kMixed));
        break;
      case 2: shell.home()->addProfileCommand()->execute({}); break;
      case 3:
        // Leaves the new-profile screen of the step before.
        shell.tryGoBack();
        shell.openSettingsCommand()->execute({});
        break;
      case 4: {
        shell.tryGoBack();
        const QList<QObject*> rows = shell.home()->profiles();
        // The command brings up the question whose picture is taken; the profile itself remains,
        // as the next case answers no.
        if (!rows.isEmpty()) shell.home()->deleteCommand()->execute(QVariant::fromValue(rows.last()));
        break;
      }
      case 5:
        shell.tryGoBack();  // answers the question with no
        shell.SetOverlay(new app::UpdateDialogViewModel(ShowcaseRelease(), shell));
        break;
      case 6:
        shell.SetOverlay(nullptr);
        // The snapshot is handed straight to the home screen, so it shows a starting server
        // without the session being asked to start one. The profile is the first saved in case 1.
        shell.home()->OnSnapshot(Starting(profiles.front()));
        // Gives the preparation progress a value to show, 42%, as no runtime is being unpacked.
        Services().PreparationProgress().Raise(0.42);
        break;
      case 7: shell.home()->OnSnapshot(Running(profiles.front())); break;
      case 8:
        // Without a session there is no console to open; the tour carries on and saves the window
        // as it stands.
        if (core::SessionManager* manager = Services().SessionOrNull()) {
          auto* console = new app::ConsoleViewModel(*manager);
          console->lines()->Append({
              QStringLiteral("[12:00:01] Starting server on 127.0.0.1:7777"),
              QStringLiteral("[12:00:02] Preparing spawn area: 100%"),
              QStringLiteral("[12:00:02] Done (1.8s)! For help, type \"help\""),
              QStringLiteral("[12:01:15] Mara joined the game"),
              QStringLiteral("[12:01:40] tobi_w joined the game"),
              QStringLiteral("[12:02:03] <Mara> hi all, the bridge is finished"),
              QStringLiteral("[12:03:27] Kestrel joined the game"),
              QStringLiteral("[12:03:51] <tobi_w> on my way"),
              QStringLiteral("[12:04:10] Juno joined the game"),
              QStringLiteral("> say welcome everyone"),
              QStringLiteral("[12:04:12] [Server] welcome everyone"),
          });
          // Fills the input line without sending it, so the picture shows a command being typed.
          console->setInput(QStringLiteral("time set day"));
          shell.Navigate(console);
        }
        break;
      case 9: {
        shell.tryGoBack();  // leaves the console
        // A new dialog is needed, since case 6 took the earlier one off the window.
        auto* dialog = new app::UpdateDialogViewModel(ShowcaseRelease(), shell);
        shell.SetOverlay(dialog);
        // Leads to ShowcasePlatform's download, which stands at 42% until the next case cancels
        // it.
        dialog->installCommand()->execute({});
        break;
      }
      case 10:
        // The cast gives null when the overlay is empty or something else, and then there is
        // nothing to cancel.
        if (auto* dialog = qobject_cast<app::UpdateDialogViewModel*>(shell.overlay())) {
          dialog->cancelCommand()->execute({});
        }
        break;
      default: break;
    }
  }

  void Step() {
    if (finished) return;
    if (next >= TourScreens().size()) return Finish(0, {});
    Prepare(next);
    // The window is the timer's context object: if it is destroyed during the wait, the lambda is
    // dropped and does not touch a state that is going away.
    QTimer::singleShot(kSettleMs, desktop->Window(), [this] {
      const QString path = QDir(options.directory).filePath(QString::fromStdString(TourScreens()[next]) + ".png");
      QImage image = desktop->Window()->grabWindow();
      // A failed grab or save ends the tour with status 1; the pictures already written stay.
      if (image.isNull() || !image.save(path)) return Finish(1, QStringLiteral("could not save ") + path);
      std::fprintf(stdout, "%s\n", path.toLocal8Bit().constData());
      std::fflush(stdout);
      // Advanced after the save, since the file name above is looked up with the same index that
      // Prepare used.
      ++next;
      Step();
    });
  }

  void Finish(int status, const QString& error) {
    // The first result wins, so the caller's callback runs at most once.
    if (finished) return;
    finished = true;
    if (done) done(status, error);
  }
};

ScreenshotTour::ScreenshotTour(TourOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

ScreenshotTour::~ScreenshotTour() {
  if (!state_) return;
  // The window goes first because it uses the services, and the services are shut down while the
  // platform still exists in the state.
  state_->desktop.reset();
  app::AppServices::Shutdown();
}

void ScreenshotTour::Start(std::function<void(int status, const QString& error)> done) {
  State& s = *state_;
  // Stored before the checks below, which may call Finish straight away; the caller then hears of
  // the failure before Start returns.
  s.done = std::move(done);
  if (!QDir().mkpath(s.options.directory)) {
    return s.Finish(1, QStringLiteral("could not create ") + s.options.directory);
  }
  if (!s.dataDirectory.isValid()) return s.Finish(1, QStringLiteral("could not create a temporary data directory"));
  s.platform = std::make_unique<ShowcasePlatform>(s.dataDirectory.path().toStdString());
  s.desktop = std::make_unique<app::DesktopApp>(*s.platform);
  // Saved like the user's own choice (in the tour's own data directory), so that the settings show it too.
  if (s.options.theme == 1 || s.options.theme == 2) s.desktop->Shell().setTheme(s.options.theme);
  if (!s.options.size.isEmpty()) s.desktop->Window()->resize(s.options.size);
  // The home screen attaches to the session once the (empty) runtime is "prepared"; the tour starts after that.
  QTimer::singleShot(kSettleMs, s.desktop->Window(), [&s] { s.Step(); });
}

}  // namespace quorvel::desktop
