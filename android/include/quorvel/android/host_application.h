#pragma once
// The application object's creation, which Android runs before any activity, service or receiver of the package:
// the log file, the platform services, the service container, and the factory the user interface asks for them.
#include <memory>

#include "quorvel/android/android_platform_services.h"

namespace quorvel::android {

class HostApplication {
 public:
  static constexpr const char* kLogFileName = "quorvel.log";

  // Runs before the toolkit's own creation. The platform services live as long as the process.
  static AndroidPlatformServices& OnCreate(AndroidBridge& bridge);
};

}  // namespace quorvel::android
