/*
 * Keeps the app in the foreground while a server session is active and mirrors the session's state
 * in one ongoing notification. A start command shows a first notification, then either stops the
 * session or attaches to the session manager once the core has started. After that, snapshots go
 * through OnSnapshot, which updates the notification and the locks or ends the service. Attaching
 * finishes asynchronously, so it checks a shared liveness record under its gate, and OnDestroy
 * clears that record before dropping the subscription and the locks. StartupReceiver enters the
 * same path with a resume request.
 */
#include "quorvel/android/hosting_service.h"

#include <fmt/format.h>

#include "app_services.h"
#include "quorvel/core/services/file_log.h"
#include "quorvel/core/services/localizer.h"
#include "quorvel/core/session/session_manager.h"
#include "worker_future.h"

namespace quorvel::android {

namespace {

constexpr const char* kDefaultProfileName = "Quorvel";
constexpr std::int32_t kContentRequestCode = 0;
constexpr std::int32_t kStopRequestCode = 1;

std::string Text(std::string_view key) { return core::Localizer::Shared().Translate(key); }

// The text of `key` with {0}, {1}, ... replaced; the text unchanged when it is not a valid pattern.
template <typename... Arguments>
std::string FormatText(std::string_view key, const Arguments&... arguments) {
  // Translations are known only at run time, so a bad pattern throws here instead of failing to
  // compile. A pattern that uses {3} when three arguments are passed, for instance, is shown with
  // its placeholders unfilled.
  const std::string pattern = Text(key);
  try {
    return fmt::format(fmt::runtime(pattern), arguments...);
  } catch (const fmt::format_error&) {
    return pattern;
  }
}

IntentSpec ServiceIntent(const char* action) {
  IntentSpec intent;
  intent.target = IntentSpec::Target::kService;
  intent.component = HostingService::kServiceComponent;
  // Without an action OnStartCommand neither stops nor resumes; it only attaches.
  if (action != nullptr) intent.action = action;
  return intent;
}

}  // namespace

std::atomic<bool> HostingService::running_{false};

// running_ is set only once OnStartCommand has run, so quick successive calls may send several
// starts. That is harmless, because attaching again replaces the subscription.
void HostingService::EnsureStarted(AndroidBridge& bridge) {
  if (!running_.load()) bridge.StartService(ServiceIntent(nullptr));
}

// Sent even when the service is running, since the action itself has to reach OnStartCommand.
void HostingService::RequestResume(AndroidBridge& bridge) { bridge.StartService(ServiceIntent(kResumeAction)); }

HostingService::HostingService(AndroidBridge& bridge) : bridge_(bridge) {}

HostingService::~HostingService() { OnDestroy(); }

void HostingService::EnsureChannel() {
  // Creating a channel that exists changes nothing.
  if (bridge_.HasNotificationManager()) {
    bridge_.CreateNotificationChannel(kChannelId, Text(kChannelNameKey), kChannelImportanceLow);
  }
}

// The channel comes first because Android 8 and later show no notification without one. The
// foreground is entered before the action is examined, so a stop command passes through it too.
// `attached`, when given, receives the future of the work that continues after the return.
std::int32_t HostingService::OnStartCommand(const std::optional<IntentSpec>& intent, QFuture<void>* attached) {
  EnsureChannel();
  const NotificationSpec first = BuildNotification(core::SessionSnapshot{});
  const std::optional<std::int32_t> type =
      bridge_.ApiLevel() >= kSpecialUseFromLevel ? std::optional<std::int32_t>(kSpecialUseType) : std::nullopt;
  bridge_.StartForeground(kNotificationId, first, type);
  running_.store(true);
  if (intent && intent->action == kStopAction) {
    QFuture<void> stopping = StopSessionAsync();
    if (attached) *attached = stopping;
    // A restart would arrive without an intent and count as a resume, bringing back the session
    // just stopped.
    return kDoNotRestart;
  }
  // Android restarts a killed service with no intent: that counts as a request to resume.
  const bool resume = !intent || intent->action == kResumeAction;
  QFuture<void> attaching = AttachAsync(resume);
  if (attached) *attached = attaching;
  return kRestartWithoutIntent;
}

QFuture<void> HostingService::AttachAsync(bool resume) {
  app::AppServices* services = app::AppServices::CurrentOrNull();
  if (services == nullptr) {
    StopService();
    return QtFuture::makeReadyFuture();
  }
  // Continued where the core's start completes: no worker waits for it, so the start has the pool to itself. The
  // service may be gone by then (stopped and destroyed): the continuation then does nothing.
  const std::shared_ptr<Liveness> liveness = liveness_;
  // The gate stays locked while the work runs, so OnDestroy cannot get past clearing `alive` in
  // the middle of it. The shared pointer keeps the gate itself valid after the service is gone.
  const auto ifAlive = [liveness](auto work) {
    std::unique_lock lock(liveness->gate);
    if (liveness->alive) work();
  };
  // The first failure handler also receives what Attach throws; the second takes exceptions not
  // derived from std::exception.
  return services->EnsureStartedAsync()
      .then([this, services, resume, liveness](core::SessionManager* manager) {
        Attach(*services, *manager, resume, liveness);
      })
      .onFailed([this, ifAlive](const std::exception& error) {
        // Without a core there is nothing to keep alive.
        core::FileLog::Write(std::string("The hosting service could not reach the core: ") + error.what());
        ifAlive([this] { StopService(); });
      })
      .onFailed([this, ifAlive] { ifAlive([this] { StopService(); }); });
}

void HostingService::Attach(app::AppServices& services, core::SessionManager& manager, bool resume,
                            const std::shared_ptr<Liveness>& liveness) {
  {
    // Checking and subscribing under one lock means a destroy either comes first and prevents the
    // subscription, or comes later and removes it.
    std::lock_guard alive(liveness->gate);
    if (!liveness->alive) return;
    manager_.store(&manager);
    // Registered exactly once, however often the service attaches.
    snapshotSubscription_.Reset();
    snapshotSubscription_ =
        manager.SnapshotChanged().Subscribe([this](const core::SessionSnapshot& snapshot) { OnSnapshot(snapshot); });
  }
  // The start itself runs outside the gate, so that a destroy on Android's main thread never waits for it.
  if (resume && !manager.Snapshot().IsServerActive()) {
    const core::AppSettings settings = services.settingsService().Current();
    // A profile deleted since its last use is not started.
    if (settings.lastProfileId && services.profileStore().Find(*settings.lastProfileId)) {
      try {
        manager.Start(*settings.lastProfileId);
      } catch (const std::exception& error) {
        core::FileLog::Write(std::string("The last profile could not be resumed: ") + error.what());
      }
    }
  }
  // The service may have been destroyed during the start, hence the second check. Passing the
  // current snapshot covers the case where nothing changes after subscribing: an inactive session
  // then ends the service here.
  std::lock_guard alive(liveness->gate);
  if (liveness->alive) OnSnapshot(manager.Snapshot());
}

QFuture<void> HostingService::StopSessionAsync() {
  // Null until a first attach has got through. The worker captures the manager and not the
  // service, which may be destroyed before Stop returns.
  core::SessionManager* manager = manager_.load();
  if (manager == nullptr) {
    StopService();
    return QtFuture::makeReadyFuture();
  }
  // The service ends through OnSnapshot once the server is no longer active.
  return app::RunOnWorker([manager] { manager->Stop(); });
}

void HostingService::OnSnapshot(const core::SessionSnapshot& snapshot) {
  if (destroyed_.load()) return;
  if (!snapshot.IsServerActive() && !std::holds_alternative<core::ServerExited>(snapshot.serverState)) {
    // Returning after these steps keeps the code below from posting the removed notification
    // again.
    ReleaseLocks();
    bridge_.StopForeground(true);
    StopService();
    return;
  }
  // Active, or ended with an error: the notification shows it until the user stops or starts again.
  app::AppServices* services = app::AppServices::CurrentOrNull();
  // Read at each snapshot, so a changed setting takes effect with the next one.
  SetKeepAwake(services != nullptr && services->settingsService().Current().keepAwake);
  if (bridge_.HasNotificationManager()) bridge_.PostNotification(kNotificationId, BuildNotification(snapshot));
}

void HostingService::SetKeepAwake(bool enabled) {
  if (!enabled) return ReleaseLocks();
  std::lock_guard lock(lockGate_);
  // Only a missing lock is acquired, so repeated snapshots do not stack locks.
  if (!wakeLock_) wakeLock_ = bridge_.AcquireWakeLock(kPartialWakeLock, kLockTag);
  if (!wifiLock_) wifiLock_ = bridge_.AcquireWifiLock(kWifiLowLatency, kLockTag);
}

void HostingService::ReleaseLocks() {
  std::lock_guard lock(lockGate_);
  for (std::unique_ptr<HeldLock>* held : {&wakeLock_, &wifiLock_}) {
    // Android may throw when a lock that is not held is released. The pointer is cleared either
    // way, so SetKeepAwake can acquire afresh.
    if (*held && (*held)->IsHeld()) (*held)->Release();
    held->reset();
  }
}

bool HostingService::HoldsWakeLock() const {
  std::lock_guard lock(lockGate_);
  return wakeLock_ && wakeLock_->IsHeld();
}

bool HostingService::HoldsWifiLock() const {
  std::lock_guard lock(lockGate_);
  return wifiLock_ && wifiLock_->IsHeld();
}

NotificationSpec HostingService::BuildNotification(const core::SessionSnapshot& snapshot) const {
  const std::string profileName = snapshot.activeEntry ? snapshot.activeEntry->profile.name : kDefaultProfileName;
  NotificationSpec n;
  n.channelId = kChannelId;
  n.title = profileName;
  if (const auto* running = std::get_if<core::ServerRunning>(&snapshot.serverState)) {
    n.title = FormatText("notification_running_title", profileName);
    const std::string address = snapshot.PublicAddress().value_or(Text("notification_no_address"));
    // The pattern sees the address as {0}, the name count as {1} and the capacity as {2}: with 3
    // names and room for 20, "{1}/{2}" gives "3/20".
    n.text = FormatText("notification_running_text", address, running->names.size(), running->capacity);
  } else if (const auto* loading = std::get_if<core::ServerLoading>(&snapshot.serverState)) {
    // Progress is a fraction: 0.426 becomes 42.6 and is shown as "43%".
    n.text = Text("status_loading") + " " + fmt::format("{:.0f}%", loading->progress * 100);
  } else if (std::holds_alternative<core::ServerStarting>(snapshot.serverState)) {
    n.text = Text("status_starting");
  } else if (std::holds_alternative<core::ServerExited>(snapshot.serverState)) {
    n.text = Text("status_exited");
  } else {
    n.text = Text("notification_waiting");
  }
  IntentSpec open;
  open.target = IntentSpec::Target::kActivity;
  open.component = kActivityComponent;
  open.flags = kSingleTop;
  n.contentAction = PendingIntentSpec{open, kContentRequestCode, kImmutable};
  // The button comes back as a start command, so OnStartCommand handles the stop.
  n.action = PendingIntentSpec{ServiceIntent(kStopAction), kStopRequestCode, kImmutable};
  n.ongoing = true;
  // The same id is posted again for each snapshot; without this, each update could alert the user.
  n.onlyAlertOnce = true;
  n.colour = kAccentColour;
  n.actionTitle = Text("stop");
  return n;
}

void HostingService::StopService() {
  if (!destroyed_.load()) bridge_.StopSelf();
}

void HostingService::OnDestroy() {
  // The destructor calls this again after Android's own call; the exchange lets the cleanup run
  // once.
  if (destroyed_.exchange(true)) return;
  running_.store(false);
  {
    std::lock_guard lock(liveness_->gate);
    // From here on Attach can no longer subscribe, so the reset below is final.
    liveness_->alive = false;
  }
  snapshotSubscription_.Reset();  // waits for a handler that is running
  // Comes after the reset, because a handler still running could acquire the locks again.
  ReleaseLocks();
}

void StartupReceiver::OnReceive(AndroidBridge* bridge) {
  if (bridge == nullptr) return;
  app::AppServices* services = app::AppServices::CurrentOrNull();
  if (services == nullptr) return;
  const core::AppSettings settings = services->settingsService().Current();
  // Whether the profile still exists is checked later, in Attach.
  if (settings.resumeOnStartup && settings.lastProfileId) HostingService::RequestResume(*bridge);
}

}  // namespace quorvel::android
