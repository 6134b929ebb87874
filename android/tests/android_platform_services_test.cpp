// The Android platform services against a bridge that records every call: the package's version, the runtime
// unpacked from the package's asset once per version, the hosting service and the battery prompt on the first
// active snapshot, sharing, updates through the system installer, and sounds through the sound pool.
#include <gtest/gtest.h>

#include <QTest>
#include <fstream>

#include "quorvel/android/android_platform_services.h"
#include "quorvel/android/hosting_service.h"
#include "quorvel/android/main_activity.h"
#include "recording_bridge.h"
#include "temporary_directory.h"

namespace quorvel::android {
namespace {

namespace fs = std::filesystem;
using core::testing::TemporaryDirectory;
using testing::RecordingBridge;

core::SessionSnapshot Active() {
  core::SessionSnapshot snapshot;
  snapshot.serverState = core::ServerStarting{};
  return snapshot;
}

class AndroidPlatformTest : public ::testing::Test {
 protected:
  TemporaryDirectory dir;
  RecordingBridge bridge{dir.Path() / "device"};
  AndroidPlatformServices platform{bridge};
};

TEST_F(AndroidPlatformTest, TheVersionIsThePackagesVersionNameOrZero) {
  struct Case {
    std::optional<PackageVersion> package;
    core::Version expected;
  };
  for (const Case& c :
       {Case{PackageVersion{"1.4.2", 17}, core::Version(1, 4, 2)},
        Case{PackageVersion{"nightly build", 3}, core::Version(0, 0, 0)}, Case{std::nullopt, core::Version(0, 0, 0)}}) {
    bridge.packageVersion = c.package;
    EXPECT_EQ(platform.AppVersion(), c.expected);
  }
  EXPECT_EQ(platform.LauncherPath(), (dir.Path() / "device" / "lib" / "libquorvel_launcher.so").string());
  EXPECT_EQ(platform.DataDirectory(), dir.Path() / "device" / "files");
  EXPECT_TRUE(platform.PlatformFlag());
}

TEST_F(AndroidPlatformTest, TheRuntimeIsUnpackedFromTheAssetOncePerPackageVersion) {
  bridge.assets["runtime-bundle.zip"] = QUORVEL_DEMO_BUNDLE;
  std::vector<double> reports;
  const auto prepare = [&] {
    reports.clear();
    return platform.PrepareRuntimeAsync([&reports](double f) { reports.push_back(f); }).result();
  };
  const core::RuntimeLayout first = prepare();
  EXPECT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 1.0);
  EXPECT_TRUE(fs::exists(first.Root()));
  EXPECT_EQ(bridge.CallsStartingWith("OpenAsset").size(), 1u);
  const fs::path stamp = bridge.NoBackupFilesDirectory() / "runtime" / ".bundle-stamp";
  std::string text;
  std::getline(std::ifstream(stamp), text, '\0');
  EXPECT_EQ(text, "1.4.2+17");

  // The same version again: nothing is read or unpacked, and nothing is reported.
  prepare();
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(bridge.CallsStartingWith("OpenAsset").size(), 1u);

  // A stamp with a trailing newline is not this version's: everything is unpacked again.
  std::ofstream(stamp, std::ios::trunc) << "1.4.2+17\n";
  prepare();
  EXPECT_FALSE(reports.empty());
  EXPECT_EQ(bridge.CallsStartingWith("OpenAsset").size(), 2u);

  // A new version of the package unpacks again too.
  bridge.packageVersion = PackageVersion{"1.5.0", 18};
  prepare();
  EXPECT_EQ(bridge.CallsStartingWith("OpenAsset").size(), 3u);
}

TEST_F(AndroidPlatformTest, AMissingOrDamagedAssetFailsThePreparationWithItsError) {
  EXPECT_THROW(platform.PrepareRuntimeAsync([](double) {}).result(), std::exception);
  const fs::path damaged = dir.Path() / "damaged.zip";
  std::ofstream(damaged) << "PK\x03\x04 not really a zip";
  bridge.assets["runtime-bundle.zip"] = damaged;
  EXPECT_THROW(platform.PrepareRuntimeAsync([](double) {}).result(), std::exception);
  bridge.assets["runtime-bundle.zip"] = QUORVEL_DEMO_BUNDLE;
  bridge.packageVersion.reset();  // the package manager fails
  EXPECT_THROW(platform.PrepareRuntimeAsync([](double) {}).result(), std::exception);
}

TEST_F(AndroidPlatformTest, TheFirstActiveSnapshotStartsTheServiceAndPromptsOnceWhileAnActivityLives) {
  platform.OnSnapshotChanged(core::SessionSnapshot{});
  EXPECT_TRUE(bridge.Calls().empty()) << "an inactive snapshot does nothing";

  MainActivity activity(bridge);
  platform.OnSnapshotChanged(Active());
  platform.OnSnapshotChanged(Active());
  EXPECT_EQ(bridge.CallsStartingWith("StartService HostingService").size(), 2u)
      << "the service has not marked itself running yet";
  bridge.RunUiThread();
  ASSERT_EQ(bridge.StartedActivities().size(), 1u);
  EXPECT_EQ(bridge.StartedActivities()[0].action, MainActivity::kBatteryExemptionAction);
  EXPECT_EQ(bridge.StartedActivities()[0].data, "package:net.quorvel.app");
}

TEST_F(AndroidPlatformTest, WithoutAnActivityThePromptIsSpentAndNeverShown) {
  platform.OnSnapshotChanged(Active());
  EXPECT_TRUE(platform.Prompted());
  MainActivity later(bridge);
  platform.OnSnapshotChanged(Active());
  bridge.RunUiThread();
  EXPECT_TRUE(bridge.StartedActivities().empty());
}

TEST_F(AndroidPlatformTest, SharingOpensTheChooserWithTheTextAndAFailureReachesTheCaller) {
  EXPECT_TRUE(platform.ShareTextAsync(QStringLiteral("eu1.quorvel.net:41872")).result());
  ASSERT_EQ(bridge.StartedActivities().size(), 1u);
  const IntentSpec send = bridge.StartedActivities()[0];
  EXPECT_EQ(send.action, "android.intent.action.SEND");
  EXPECT_EQ(send.type, "text/plain");
  EXPECT_EQ(send.extras.at("android.intent.extra.TEXT"), "eu1.quorvel.net:41872");
  EXPECT_TRUE(send.chooser);
  EXPECT_EQ(send.flags, 0x10000000);

  bridge.activityStartFails = true;
  EXPECT_THROW(platform.ShareTextAsync(QStringLiteral("x")).result(), std::runtime_error);
}

TEST_F(AndroidPlatformTest, AnUpdateWithoutInstallPermissionOpensTheSettingsAndDownloadsNothing) {
  bridge.installsAllowed = false;
  core::ReleaseInfo release;
  release.version = "9.9.9";
  release.url = "http://127.0.0.1:1/quorvel.apk";  // never fetched
  release.checksum = std::string(64, '0');
  platform.InstallUpdateAsync(release, [](double) {}, {}).waitForFinished();
  ASSERT_EQ(bridge.StartedActivities().size(), 1u);
  EXPECT_EQ(bridge.StartedActivities()[0].action, "android.settings.MANAGE_UNKNOWN_APP_SOURCES");
  EXPECT_EQ(bridge.StartedActivities()[0].data, "package:net.quorvel.app");
  EXPECT_FALSE(fs::exists(bridge.CacheDirectory() / "updates"));

  // Allowed, a download that fails ends the operation with its error and starts nothing.
  bridge.installsAllowed = true;
  EXPECT_THROW(platform.InstallUpdateAsync(release, [](double) {}, {}).waitForFinished(), std::exception);
  EXPECT_EQ(bridge.StartedActivities().size(), 1u);
}

TEST_F(AndroidPlatformTest, ASoundAskedForTwiceBeforeItHasLoadedPlaysTwice) {
  const QByteArray wave("RIFF....WAVEfmt ");
  platform.PlaySound("click", wave);
  ASSERT_NE(bridge.Pool(), nullptr);
  EXPECT_EQ(bridge.CallsStartingWith("CreateSoundPool"), std::vector<std::string>{"CreateSoundPool 4 14 4"});
  EXPECT_TRUE(fs::exists(bridge.CacheDirectory() / "sound-click.wav"));
  platform.PlaySound("click", wave);  // known by now: plays at once, even before the load has completed
  platform.PlaySound("toggle", wave);
  EXPECT_EQ(bridge.CallsStartingWith("Play").size(), 1u);
  // Both first requests play when their loads complete, whichever completes first.
  bridge.Pool()->CompleteLoad(2);
  bridge.Pool()->CompleteLoad(1);
  EXPECT_EQ(bridge.CallsStartingWith("Play"), (std::vector<std::string>{"Play 1", "Play 2", "Play 1"}));
  EXPECT_EQ(bridge.CallsStartingWith("Load").size(), 2u);
  // A completion nobody waits for plays nothing.
  bridge.Pool()->CompleteLoad(1);
  EXPECT_EQ(bridge.CallsStartingWith("Play").size(), 3u);
}

}  // namespace
}  // namespace quorvel::android
