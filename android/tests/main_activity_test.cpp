// The activity's decisions: the notification permission from API level 33 on, the battery-exemption prompt only
// when the package is not exempt and a power service exists, and which activity is current. And the
// application's creation: the log, the platform services, the service container and its factory.
#include <gtest/gtest.h>

#include "app.h"
#include "app_services.h"
#include "quorvel/android/host_application.h"
#include "quorvel/android/main_activity.h"
#include "quorvel/core/services/file_log.h"
#include "recording_bridge.h"
#include "temporary_directory.h"

namespace quorvel::android {
namespace {

using core::testing::TemporaryDirectory;
using testing::RecordingBridge;

TEST(MainActivityTest, TheNotificationPermissionIsAskedForFromLevel33WhenMissing) {
  struct Case {
    std::int32_t level;
    bool granted;
    bool asked;
  };
  for (const Case& c : {Case{32, false, false}, Case{33, false, true}, Case{34, true, false}}) {
    SCOPED_TRACE(c.level);
    TemporaryDirectory dir;
    RecordingBridge bridge(dir.Path());
    bridge.apiLevel = c.level;
    bridge.notificationPermission = c.granted;
    MainActivity activity(bridge);
    activity.OnCreate();
    EXPECT_EQ(bridge.CallsStartingWith("RequestPermissions"),
              c.asked ? std::vector<std::string>{"RequestPermissions android.permission.POST_NOTIFICATIONS 7"}
                      : std::vector<std::string>{});
  }
}

TEST(MainActivityTest, TheBatteryPromptAppearsOnlyWhenThePackageIsNotExempt) {
  struct Case {
    bool powerService;
    bool exempt;
    bool prompted;
  };
  for (const Case& c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    TemporaryDirectory dir;
    RecordingBridge bridge(dir.Path());
    bridge.powerService = c.powerService;
    bridge.batteryExempt = c.exempt;
    MainActivity activity(bridge);
    activity.RequestBatteryExemption();
    EXPECT_EQ(bridge.StartedActivities().size(), c.prompted ? 1u : 0u);
  }
}

TEST(MainActivityTest, TheCurrentActivityIsTheOneAlive) {
  TemporaryDirectory dir;
  RecordingBridge bridge(dir.Path());
  EXPECT_EQ(MainActivity::Current(), nullptr);
  auto first = std::make_unique<MainActivity>(bridge);
  auto second = std::make_unique<MainActivity>(bridge);
  EXPECT_EQ(MainActivity::Current(), second.get());
  first.reset();  // an older activity going away leaves the newer one current
  EXPECT_EQ(MainActivity::Current(), second.get());
  second.reset();
  EXPECT_EQ(MainActivity::Current(), nullptr);
}

TEST(HostApplicationTest, CreationSetsTheLogThenTheServicesThenTheFactory) {
  TemporaryDirectory dir;
  RecordingBridge bridge(dir.Path());
  AndroidPlatformServices& platform = HostApplication::OnCreate(bridge);
  EXPECT_EQ(core::FileLog::Path(), dir.Path() / "external" / "quorvel.log");
  EXPECT_EQ(&app::AppServices::Current().platform(), &platform);
  app::AppServices::Shutdown();
  core::FileLog::SetPath({});
}

}  // namespace
}  // namespace quorvel::android
