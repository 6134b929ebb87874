#include "quorvel/android/host_application.h"

#include "app.h"
#include "app_services.h"
#include "quorvel/core/services/file_log.h"

namespace quorvel::android {

AndroidPlatformServices& HostApplication::OnCreate(AndroidBridge& bridge) {
  // Without external storage there is no log file; everything else works as usual.
  if (const auto external = bridge.ExternalFilesDirectory()) core::FileLog::SetPath(*external / kLogFileName);
  static AndroidPlatformServices* const platform = new AndroidPlatformServices(bridge);
  app::AppServices::Initialize(*platform);
  app::App::SetServicesFactory([] { return static_cast<app::PlatformServices*>(platform); });
  return *platform;
}

}  // namespace quorvel::android
