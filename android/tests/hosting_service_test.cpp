// The hosting service against a bridge that records every call, on the real core with the demo server: a stop
// with nothing running, the resumption of the last profile after Android restarts it, the locks that follow the
// keep-awake setting, a crash that keeps the service until stop, the foreground type by API level, the
// notification of every server state in both languages, and the start-up receiver.
#include <gtest/gtest.h>

#include <QTest>

#include "app_services.h"
#include "quorvel/android/android_platform_services.h"
#include "quorvel/android/hosting_service.h"
#include "quorvel/core/services/localizer.h"
#include "quorvel/core/session/session_manager.h"
#include "quorvel/core/storage/profile.h"
#include "recording_bridge.h"
#include "temporary_directory.h"

namespace quorvel::android {
namespace {

using core::testing::TemporaryDirectory;
using testing::RecordingBridge;

// Fixture that runs one service against a recording device in a temporary directory. The service
// container, the environment and HostingService::Running() are process-wide, so whatever a test
// sets up there has to be undone before the next one. The members are declared in order of
// dependence: the bridge needs the directory, and the platform and the service need the bridge, so
// C++ destroys them in the reverse order.
class HostingServiceTest : public ::testing::Test {
 protected:
  // The relay address is on the loopback interface and is set before a test body can create the
  // services.
  HostingServiceTest() {
    bridge.assets["runtime-bundle.zip"] = QUORVEL_DEMO_BUNDLE;
    ::setenv("QUORVEL_RELAY", "127.0.0.1:1#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 1);
  }
  // The service goes first, while the container still exists. The container goes next, while the
  // platform it was initialised with is still alive as a member.
  ~HostingServiceTest() override {
    service.reset();
    app::AppServices::Shutdown();
    ::unsetenv("QUORVEL_RELAY");
  }

  // Created on first use, not in the constructor, because the start-up receiver test needs a
  // stretch with no services. Tests call this repeatedly and rely on getting the same container
  // back, for example to find a profile that SaveProfile stored.
  app::AppServices& Services() { return app::AppServices::Initialize(platform); }

  core::ProfileEntry SaveProfile(const std::string& name) {
    core::Profile profile = core::Profile::New();
    profile.name = name;
    return Services().profileStore().Add(profile);
  }

  // Lets a test change single fields: the change is applied to a copy of the current settings, so
  // all other fields keep their values.
  void UpdateSettings(const std::function<void(core::AppSettings&)>& change) {
    Services().settingsService().Update([&change](const core::AppSettings& current) {
      core::AppSettings next = current;
      change(next);
      return next;
    });
  }

  // qWaitFor keeps processing events while it waits, so queued calls and signals still arrive; a
  // blocking sleep would hold them up. Returns false if the condition is still unmet after `ms`
  // milliseconds.
  bool WaitFor(const std::function<bool()>& done, int ms = 30000) { return QTest::qWaitFor(done, ms); }

  TemporaryDirectory dir;
  RecordingBridge bridge{dir.Path() / "device"};
  AndroidPlatformServices platform{bridge};
  std::unique_ptr<HostingService> service = std::make_unique<HostingService>(bridge);
};

// Builds a snapshot by hand, so a test can show the service a state without running a server.
// Without an entry the snapshot has no active profile.
core::SessionSnapshot WithState(core::ServerState state, std::optional<core::ProfileEntry> entry = std::nullopt) {
  core::SessionSnapshot snapshot;
  snapshot.serverState = std::move(state);
  snapshot.activeEntry = std::move(entry);
  return snapshot;
}

// Even a stop enters the foreground first, because Android penalises a service that was started as
// a foreground service and never becomes one. StopSelf is only a request: Running() stays true
// until OnDestroy.
TEST_F(HostingServiceTest, AStopWithNothingRunningEntersTheForegroundThenStopsAtOnce) {
  IntentSpec stop;
  stop.action = HostingService::kStopAction;
  EXPECT_EQ(service->OnStartCommand(stop), HostingService::kDoNotRestart);
  EXPECT_TRUE(HostingService::Running());
  EXPECT_EQ(bridge.CallsStartingWith("StartForeground").size(), 1u);
  EXPECT_EQ(bridge.Calls().back(), "StopSelf");
  service->OnDestroy();
  EXPECT_FALSE(HostingService::Running());
}

// Covers three phases on one core: a resumed session, its stop through the notification's action,
// and a second restart whose profile no longer exists.
TEST_F(HostingServiceTest, ARestartWithoutIntentResumesTheLastProfileAndNothingWhenItWasDeleted) {
  const core::ProfileEntry kept = SaveProfile("Friday night crew");
  UpdateSettings([&kept](core::AppSettings& s) {
    s.lastProfileId = kept.profile.id;
    s.keepAwake = false;
  });
  QFuture<void> attached;
  // An absent intent is how Android restarts a sticky service it had killed, so the profile has to
  // come from lastProfileId in the settings.
  EXPECT_EQ(service->OnStartCommand(std::nullopt, &attached), HostingService::kRestartWithoutIntent);
  attached.waitForFinished();
  core::SessionManager* manager = Services().SessionOrNull();
  ASSERT_NE(manager, nullptr);
  // The future only covers attaching to the core. The server comes up later, so its state is
  // polled.
  ASSERT_TRUE(WaitFor([&] { return std::holds_alternative<core::ServerRunning>(manager->Snapshot().serverState); }));
  // While starting or loading, the title is the bare profile name. Requiring the name inside a
  // title that differs from it therefore accepts only the running form, such as "Hosting Friday
  // night crew".
  EXPECT_TRUE(WaitFor([&] {
    const auto posted = bridge.Notifications();
    return !posted.empty() && posted.back().title.find("Friday night crew") != std::string::npos &&
           posted.back().title != "Friday night crew";
  })) << "the running notification names the profile";
  EXPECT_TRUE(bridge.CallsStartingWith("Acquire").empty()) << "keep-awake is off";

  // The stop button: the session stops, and then the service.
  IntentSpec stop;
  stop.action = HostingService::kStopAction;
  QFuture<void> stopping;
  EXPECT_EQ(service->OnStartCommand(stop, &stopping), HostingService::kDoNotRestart);
  stopping.waitForFinished();
  EXPECT_TRUE(WaitFor([&] { return !bridge.CallsStartingWith("StopSelf").empty(); }));
  for (const std::string& call : bridge.CallsStartingWith("StopForeground")) EXPECT_EQ(call, "StopForeground remove");

  // Restarted again after the profile was deleted: nothing starts, and the first (inactive) snapshot stops it.
  Services().profileStore().Delete(kept.profile.id);
  // The new service is built before the old one is destroyed, so for a moment both exist.
  auto again = std::make_unique<HostingService>(bridge);
  service->OnDestroy();
  service = std::move(again);
  // The bridge's record still holds the StopSelf of the first stop, so the count is compared with
  // its earlier value and not with 1.
  const std::size_t stopsBefore = bridge.CallsStartingWith("StopSelf").size();
  service->OnStartCommand(std::nullopt, &attached);
  attached.waitForFinished();
  EXPECT_FALSE(manager->Snapshot().IsServerActive());
  EXPECT_EQ(bridge.CallsStartingWith("StopSelf").size(), stopsBefore + 1);
}

// The service is deleted between the start command and the completion of its future. The pending
// work must notice this and neither stop nor notify through the dead service. Running() must end
// up false although OnDestroy was never called.
TEST_F(HostingServiceTest, AServiceDestroyedBeforeTheCoreStartedIsLeftAlone) {
  Services();
  QFuture<void> attached;
  service->OnStartCommand(std::nullopt, &attached);
  service.reset();  // Android destroyed it while the runtime was still being unpacked
  attached.waitForFinished();
  EXPECT_TRUE(bridge.CallsStartingWith("StopSelf").empty());
  EXPECT_TRUE(bridge.CallsStartingWith("PostNotification").empty());
  EXPECT_FALSE(HostingService::Running());
}

// A settings change alone is not tested to move the locks; each change is followed by a snapshot,
// which is when the service compares the setting with what it holds.
TEST_F(HostingServiceTest, TheLocksFollowKeepAwakeAtEachSnapshot) {
  const core::ProfileEntry entry = SaveProfile("Locks");
  const auto running = WithState(core::ServerRunning{"Locks", 8, {}}, entry);
  UpdateSettings([](core::AppSettings& s) { s.keepAwake = false; });
  service->OnSnapshot(running);
  EXPECT_FALSE(service->HoldsWakeLock());
  EXPECT_FALSE(service->HoldsWifiLock());

  UpdateSettings([](core::AppSettings& s) { s.keepAwake = true; });
  service->OnSnapshot(running);
  // The repeated snapshot must not acquire again: the record below holds exactly one acquisition
  // of each lock.
  service->OnSnapshot(running);
  EXPECT_TRUE(service->HoldsWakeLock());
  EXPECT_TRUE(service->HoldsWifiLock());
  EXPECT_EQ(bridge.CallsStartingWith("Acquire"),
            (std::vector<std::string>{"AcquireWakeLock 1 quorvel:hosting", "AcquireWifiLock 4 quorvel:hosting"}));

  UpdateSettings([](core::AppSettings& s) { s.keepAwake = false; });
  service->OnSnapshot(running);
  EXPECT_EQ(bridge.CallsStartingWith("Release"), (std::vector<std::string>{"Release WakeLock", "Release WifiLock"}));

  // A device without the power and Wi-Fi services hosts without locks.
  bridge.powerService = false;
  bridge.wifiService = false;
  UpdateSettings([](core::AppSettings& s) { s.keepAwake = true; });
  service->OnSnapshot(running);
  EXPECT_FALSE(service->HoldsWakeLock());
}

// An exited server and a stopped one are both inactive, yet only the stopped one ends the service.
// Otherwise the notification reporting the crash would vanish with it.
TEST_F(HostingServiceTest, ACrashKeepsTheServiceShowingTheExitUntilStopped) {
  Services();
  const core::ProfileEntry entry = SaveProfile("Crashy");
  service->OnSnapshot(WithState(core::ServerExited{3}, entry));
  EXPECT_TRUE(bridge.CallsStartingWith("StopSelf").empty());
  ASSERT_FALSE(bridge.Notifications().empty());
  EXPECT_EQ(bridge.Notifications().back().text, core::Localizer::Shared().Translate("status_exited"));
  service->OnSnapshot(WithState(core::ServerStopped{}));
  EXPECT_EQ(bridge.CallsStartingWith("StopSelf").size(), 1u);

  // Without a notification manager nothing is posted, and nothing fails.
  bridge.notificationManager = false;
  // Earlier posts stay in the record, so an unchanged count is what shows that nothing new was
  // posted.
  const std::size_t posted = bridge.CallsStartingWith("PostNotification").size();
  service->OnSnapshot(WithState(core::ServerStarting{}, entry));
  EXPECT_EQ(bridge.CallsStartingWith("PostNotification").size(), posted);
}

// Each level gets its own device and service, since the fixture's service is tied to the fixture's
// bridge. A stop command is enough here: it enters the foreground without starting a server.
TEST_F(HostingServiceTest, TheForegroundTypeIsPassedFromLevel34) {
  for (const auto& [level, expected] :
       {std::pair{33, "StartForeground 1 type=none"}, std::pair{34, "StartForeground 1 type=1073741824"}}) {
    TemporaryDirectory other;
    RecordingBridge device(other.Path());
    device.apiLevel = level;
    HostingService fresh(device);
    IntentSpec stop;
    stop.action = HostingService::kStopAction;
    fresh.OnStartCommand(stop);
    EXPECT_EQ(device.CallsStartingWith("StartForeground"), std::vector<std::string>{expected});
    EXPECT_EQ(device.CallsStartingWith("CreateNotificationChannel").size(), 1u);
  }
}

// Checks BuildNotification directly, without posting. The title comes from the active entry and
// not from the server's own name: the second case runs a server called "x" and still expects
// "Hosting Ana's island". Without an entry the title falls back to "Quorvel".
TEST_F(HostingServiceTest, TheNotificationSaysEveryStateInBothLanguages) {
  const core::ProfileEntry entry = SaveProfile("Ana's island");
  // Two names in the player list and a limit of 8 give "2/8 players". The address appears only
  // because the tunnel state is set as well; the next case leaves it out and expects the waiting
  // text.
  core::SessionSnapshot online = WithState(core::ServerRunning{"Ana's island", 8, {"Mara", "Juno"}}, entry);
  online.tunnelState = core::TunnelOnline::At("eu1.quorvel.net", 41872);
  struct Case {
    core::SessionSnapshot snapshot;
    const char* english[2];
    const char* spanish[2];
  };
  // Each case lists title and text per language. A null text means that it is not compared; the
  // Spanish exit text is the one such entry.
  const std::vector<Case> cases{
      {online,
       {"Hosting Ana's island", "eu1.quorvel.net:41872 · 2/8 players"},
       {"Alojando Ana's island", "eu1.quorvel.net:41872 · 2/8 jugadores"}},
      {WithState(core::ServerRunning{"x", 5, {}}, entry),
       {"Hosting Ana's island", "waiting for the public address · 0/5 players"},
       {"Alojando Ana's island", "esperando la dirección pública · 0/5 jugadores"}},
      {WithState(core::ServerLoading{0.42}, entry), {"Ana's island", "Loading 42%"}, {"Ana's island", "Cargando 42%"}},
      {WithState(core::ServerStarting{}, entry), {"Ana's island", "Starting"}, {"Ana's island", "Iniciando"}},
      {WithState(core::ServerExited{1}, entry), {"Ana's island", "Stopped unexpectedly"}, {"Ana's island", nullptr}},
      {WithState(core::ServerStopped{}), {"Quorvel", "One moment…"}, {"Quorvel", "Un momento…"}},
  };
  core::Localizer& localizer = core::Localizer::Shared();
  // The localizer is shared by the whole process, so the language is remembered and restored at
  // the end. The checks in between are EXPECTs, which do not leave the test early, so the restore
  // is reached even when one fails.
  const std::string before(localizer.CurrentLanguage());
  for (const char* culture : {"en", "es"}) {
    localizer.SetCulture(culture);
    for (const Case& c : cases) {
      const auto& expected = std::string(culture) == "en" ? c.english : c.spanish;
      const NotificationSpec n = service->BuildNotification(c.snapshot);
      EXPECT_EQ(n.title, expected[0]) << culture;
      // Comparing a std::string with a null pointer is undefined, so the null entry has to be
      // skipped.
      if (expected[1] != nullptr) {
        EXPECT_EQ(n.text, expected[1]) << culture;
      }
      EXPECT_TRUE(n.ongoing);
      EXPECT_TRUE(n.onlyAlertOnce);
      EXPECT_EQ(n.colour, 0xFF5FC970u);
      EXPECT_EQ(n.action.intent.action, HostingService::kStopAction);
      EXPECT_EQ(n.action.requestCode, 1);
      EXPECT_EQ(n.contentAction.intent.component, "MainActivity");
      EXPECT_EQ(n.contentAction.intent.flags, 0x20000000);
      // Looked up under the current culture, so the button's title must be translated at each
      // build and not kept from the first language.
      EXPECT_EQ(n.actionTitle, localizer.Translate("stop"));
    }
  }
  localizer.SetCulture(before);
}

// Resuming takes both the setting and a last profile; the table tries each alone and then both
// together.
TEST_F(HostingServiceTest, TheStartupReceiverResumesOnlyWhenAskedToAndAProfileWasUsed) {
  StartupReceiver::OnReceive(nullptr);
  StartupReceiver::OnReceive(&bridge);  // no services yet
  EXPECT_TRUE(bridge.StartedServices().empty());
  const core::ProfileEntry entry = SaveProfile("Resume me");
  for (const auto& [resume, last, starts] :
       {std::tuple{false, true, 0u}, std::tuple{true, false, 0u}, std::tuple{true, true, 1u}}) {
    UpdateSettings([&](core::AppSettings& s) {
      s.resumeOnStartup = resume;
      s.lastProfileId = last ? std::optional(entry.profile.id) : std::nullopt;
    });
    // Started services add up over the rows, so each row checks only its own increase: 0, 0 and
    // then 1.
    const std::size_t before = bridge.StartedServices().size();
    StartupReceiver::OnReceive(&bridge);
    EXPECT_EQ(bridge.StartedServices().size() - before, starts);
  }
  EXPECT_EQ(bridge.StartedServices().back().action, HostingService::kResumeAction);
  EXPECT_EQ(bridge.StartedServices().back().component, "HostingService");
}

}  // namespace
}  // namespace quorvel::android
