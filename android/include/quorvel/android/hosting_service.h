#pragma once
// The foreground service that keeps the process alive while a server is hosted: an ongoing notification with the
// session's state and a stop button, the wake and Wi-Fi locks while keep-awake is on, and the resumption of the
// last profile when Android restarts the service or the start-up receiver asks for it. It follows every session
// snapshot and stops itself once the server is no longer active (a crash keeps it, showing the exit, until stop).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QFuture>

#include "quorvel/android/android_bridge.h"
#include "quorvel/core/event.h"
#include "quorvel/core/session/session_snapshot.h"

namespace quorvel::core {
class SessionManager;
}
namespace quorvel::app {
class AppServices;
}

namespace quorvel::android {

class HostingService {
 public:
  static constexpr const char* kServiceComponent = "HostingService";
  static constexpr const char* kActivityComponent = "MainActivity";
  static constexpr std::int32_t kNotificationId = 1;
  static constexpr const char* kChannelId = "hosting";
  static constexpr const char* kChannelNameKey = "notification_channel";
  static constexpr std::int32_t kChannelImportanceLow = 2;
  static constexpr const char* kStopAction = "net.quorvel.app.action.STOP_SESSION";
  static constexpr const char* kResumeAction = "net.quorvel.app.action.RESUME_LAST_PROFILE";
  static constexpr std::int32_t kSpecialUseType = 0x40000000;
  static constexpr std::int32_t kSpecialUseFromLevel = 34;
  static constexpr const char* kLockTag = "quorvel:hosting";
  static constexpr std::int32_t kPartialWakeLock = 1;
  static constexpr std::int32_t kWifiLowLatency = 4;
  static constexpr std::int32_t kRestartWithoutIntent = 1;  // START_STICKY
  static constexpr std::int32_t kDoNotRestart = 2;          // START_NOT_STICKY
  static constexpr std::int32_t kImmutable = 0x04000000;
  static constexpr std::int32_t kSingleTop = 0x20000000;
  static constexpr std::uint32_t kAccentColour = 0xFF5FC970;

  // Starts the service unless it already runs (it marks itself running at its first start command).
  static void EnsureStarted(AndroidBridge& bridge);
  // Starts it (or sends to it) the request to resume the last profile.
  static void RequestResume(AndroidBridge& bridge);
  static bool Running() { return running_.load(); }

  // Created by Android for a start command; destroyed by Android after it stopped itself (OnDestroy first).
  explicit HostingService(AndroidBridge& bridge);
  ~HostingService();
  HostingService(const HostingService&) = delete;
  HostingService& operator=(const HostingService&) = delete;

  // A start command: enters the foreground with a first notification, then stops the session (StopAction) or
  // attaches to the core, resuming the last profile when asked to or when Android restarted the service (no
  // intent). Returns kDoNotRestart for a stop, else kRestartWithoutIntent. `attached` (optional) receives the
  // attachment that runs on, for tests to wait on.
  std::int32_t OnStartCommand(const std::optional<IntentSpec>& intent, QFuture<void>* attached = nullptr);
  QFuture<void> AttachAsync(bool resume);
  QFuture<void> StopSessionAsync();
  // Follows a snapshot: stops the service once the server is inactive (unless it crashed), else keeps the locks
  // as the settings say and posts the notification for it.
  void OnSnapshot(const core::SessionSnapshot& snapshot);
  void SetKeepAwake(bool enabled);
  void ReleaseLocks();
  NotificationSpec BuildNotification(const core::SessionSnapshot& snapshot) const;
  void OnDestroy();

  bool HoldsWakeLock() const;
  bool HoldsWifiLock() const;

 private:
  void EnsureChannel();
  struct Liveness;
  void Attach(app::AppServices& services, core::SessionManager& manager, bool resume,
              const std::shared_ptr<Liveness>& liveness);
  void StopService();

  static std::atomic<bool> running_;
  AndroidBridge& bridge_;
  std::atomic<core::SessionManager*> manager_{nullptr};
  core::EventSubscription snapshotSubscription_;
  // Whether the service object still exists, shared with attachments that may complete after it is gone.
  struct Liveness {
    std::mutex gate;
    bool alive = true;
  };
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
  mutable std::mutex lockGate_;  // the two locks follow snapshots from the session's thread and the attachment
  std::unique_ptr<HeldLock> wakeLock_;
  std::unique_ptr<HeldLock> wifiLock_;
  std::atomic<bool> destroyed_{false};
};

// Resumes the last profile at device start-up, when the user asked for it.
class StartupReceiver {
 public:
  static void OnReceive(AndroidBridge* bridge);
};

}  // namespace quorvel::android
