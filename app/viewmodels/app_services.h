#pragma once
// The process-wide service container of the user interface: the core objects that exist from the first moment
// (paths, profiles, settings, updates), and the session manager, started once, in the background, after the
// platform has prepared the server runtime.
#include <QFuture>
#include <QPromise>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform_services.h"
#include "quorvel/core/event.h"
#include "quorvel/core/services/update_client.h"
#include "quorvel/core/session/core_context.h"
#include "quorvel/core/session/session_manager.h"
#include "quorvel/core/storage/app_paths.h"
#include "quorvel/core/storage/profile_store.h"
#include "quorvel/core/storage/settings_service.h"

namespace quorvel::app {

class AppServices {
 public:
  static constexpr const char* kNotInitializedMessage = "AppServices::Initialize has not run yet";

  // The first call builds the instance on `platform` (which must outlive it); later calls return that instance
  // and ignore their argument.
  static AppServices& Initialize(PlatformServices& platform);
  static AppServices& Current();
  static AppServices* CurrentOrNull();
  // Ends a running session and drops the instance. The desktop host calls it after its event loop has ended;
  // tests call it between cases.
  static void Shutdown();

  // The session manager once the runtime is prepared. The first call starts the preparation; every call gets
  // a future of the same outcome (a failure is final for the process).
  QFuture<core::SessionManager*> EnsureStartedAsync();
  // The manager when the start-up has succeeded; never waits, never throws.
  core::SessionManager* SessionOrNull() const;
  // Why the start-up failed, once it has.
  std::exception_ptr StartupFailure() const;

  PlatformServices& platform() const { return platform_; }
  const core::AppPaths& paths() const { return paths_; }
  core::ProfileStore& profileStore() { return profileStore_; }
  core::SettingsService& settingsService() { return settingsService_; }
  const core::UpdateClient& updateClient() const { return updateClient_; }
  // Fractions of the runtime preparation, raised on a worker thread.
  core::Event<double>& PreparationProgress() { return preparationProgress_; }

 private:
  explicit AppServices(PlatformServices& platform);
  ~AppServices();
  void RunStartup();
  void Complete(core::SessionManager* manager, std::exception_ptr failure);

  PlatformServices& platform_;
  core::AppPaths paths_;
  core::ProfileStore profileStore_;
  core::SettingsService settingsService_;
  core::UpdateClient updateClient_;
  core::Event<double> preparationProgress_;
  std::atomic<int> startRequested_{0};

  mutable std::mutex gate_;  // guards the outcome and the waiters
  bool finished_ = false;
  core::SessionManager* manager_ = nullptr;
  std::exception_ptr failure_;
  std::vector<std::shared_ptr<QPromise<core::SessionManager*>>> waiters_;

  std::optional<core::CoreContext> context_;
  std::unique_ptr<core::SessionManager> session_;
  core::EventSubscription platformSubscription_;
};

}  // namespace quorvel::app
