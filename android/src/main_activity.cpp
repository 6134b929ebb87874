#include "quorvel/android/main_activity.h"

#include "quorvel/android/android_platform_services.h"

namespace quorvel::android {

std::atomic<MainActivity*> MainActivity::current_{nullptr};

MainActivity::MainActivity(AndroidBridge& bridge) : bridge_(bridge) { current_.store(this); }

MainActivity::~MainActivity() {
  MainActivity* self = this;
  current_.compare_exchange_strong(self, nullptr);
}

void MainActivity::OnCreate() {
  // The outcome is not examined: without the permission the hosting notification is simply not shown.
  if (bridge_.ApiLevel() >= kNotificationPermissionLevel && !bridge_.HasPermission(kNotificationPermission)) {
    bridge_.RequestPermissions({kNotificationPermission}, kPermissionRequestCode);
  }
}

void MainActivity::RequestBatteryExemption() {
  const std::optional<bool> exempt = bridge_.IsIgnoringBatteryOptimizations();
  if (!exempt || *exempt) return;  // no power service, or nothing to ask
  IntentSpec intent;
  intent.target = IntentSpec::Target::kActivity;
  intent.action = kBatteryExemptionAction;
  intent.data = std::string(AndroidPlatformServices::kPackageAddressPrefix) + bridge_.PackageName();
  bridge_.StartActivity(intent);
}

}  // namespace quorvel::android
