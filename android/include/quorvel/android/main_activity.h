#pragma once
// The native side of the main activity: the one that is alive (if any), the notification permission asked for at
// its creation, and the prompt to exempt the package from battery optimisation.
#include <atomic>
#include <cstdint>

#include "quorvel/android/android_bridge.h"

namespace quorvel::android {

class MainActivity {
 public:
  static constexpr std::int32_t kNotificationPermissionLevel = 33;
  static constexpr const char* kNotificationPermission = "android.permission.POST_NOTIFICATIONS";
  static constexpr std::int32_t kPermissionRequestCode = 7;
  static constexpr const char* kBatteryExemptionAction = "android.settings.REQUEST_IGNORE_BATTERY_OPTIMIZATIONS";

  // Becomes Current.
  explicit MainActivity(AndroidBridge& bridge);
  // Stops being Current, if it still is.
  ~MainActivity();
  MainActivity(const MainActivity&) = delete;
  MainActivity& operator=(const MainActivity&) = delete;

  // The activity that is alive, or null.
  static MainActivity* Current() { return current_.load(); }

  // After the base creation: from API level 33 on, asks for the notification permission when it is missing.
  void OnCreate();
  // On the UI thread: asks the user to exempt the package when the power service says it is not.
  void RequestBatteryExemption();

 private:
  static std::atomic<MainActivity*> current_;
  AndroidBridge& bridge_;
};

}  // namespace quorvel::android
