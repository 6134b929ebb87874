#pragma once
// Everything the Android host asks of Android, in one interface: the package's directories, version and assets,
// intents, notifications and the foreground, wake and Wi-Fi locks, permissions, the power service, the sound
// pool and the file provider. The Android build implements it over JNI; the tests implement it in memory and
// record every call, so that the host's decisions are built and tested on any machine.
//
// Calls that Android may refuse raise std::runtime_error (a failed package manager, an activity that cannot be
// started); facilities a device may lack (the notification manager, the power or Wi-Fi service) are reported
// as absent rather than raised, and the host then goes on without them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::android {

// What the package manager says of our own package.
struct PackageVersion {
  std::string versionName;  // "1.4.2"
  std::int64_t versionCode = 0;
};

// An intent, as data: what to start and with what.
struct IntentSpec {
  enum class Target { kActivity, kService, kBroadcast };
  Target target = Target::kActivity;
  std::string component;  // a class of our package ("HostingService", "MainActivity"); empty: resolved by action
  std::string action;     // empty: none
  std::string data;       // a data address; empty: none
  std::string type;       // a MIME type; empty: none
  std::map<std::string, std::string> extras;
  std::int32_t flags = 0;
  bool chooser = false;  // wrapped in the system's chooser, with no title

  friend bool operator==(const IntentSpec&, const IntentSpec&) = default;
};

// A pending intent: an intent that Android fires later for us (a notification's content or button).
struct PendingIntentSpec {
  IntentSpec intent;
  std::int32_t requestCode = 0;
  std::int32_t flags = 0;

  friend bool operator==(const PendingIntentSpec&, const PendingIntentSpec&) = default;
};

struct NotificationSpec {
  std::string channelId;
  std::string title;
  std::string text;
  PendingIntentSpec contentAction;
  bool ongoing = false;
  bool onlyAlertOnce = false;
  std::uint32_t colour = 0;  // ARGB
  std::string actionTitle;   // one button without icon
  PendingIntentSpec action;

  friend bool operator==(const NotificationSpec&, const NotificationSpec&) = default;
};

// A wake or Wi-Fi lock that has been acquired; Release lets it go (once).
class HeldLock {
 public:
  virtual ~HeldLock() = default;
  virtual void Release() = 0;
  virtual bool IsHeld() const = 0;
};

// The sound pool: samples loaded from files and played by id.
class SoundPool {
 public:
  // Called on the pool's own thread when a load has completed (status 0 is success).
  using LoadComplete = std::function<void(std::int32_t sampleId, std::int32_t status)>;
  virtual ~SoundPool() = default;
  virtual std::int32_t Load(const std::filesystem::path& file, std::int32_t priority) = 0;
  virtual void Play(std::int32_t sampleId, float left, float right, std::int32_t priority, std::int32_t loop,
                    float rate) = 0;
  virtual void SetOnLoadComplete(LoadComplete callback) = 0;
};

class AndroidBridge {
 public:
  virtual ~AndroidBridge() = default;

  // The device and the package.
  virtual std::int32_t ApiLevel() const = 0;
  virtual std::string PackageName() const = 0;
  virtual PackageVersion OwnPackageVersion() = 0;
  virtual std::filesystem::path FilesDirectory() = 0;
  virtual std::filesystem::path NoBackupFilesDirectory() = 0;
  virtual std::filesystem::path CacheDirectory() = 0;
  // None when external storage is not available.
  virtual std::optional<std::filesystem::path> ExternalFilesDirectory() = 0;
  virtual std::filesystem::path NativeLibraryDirectory() = 0;
  // An asset of the package, read front to back; a missing asset raises.
  virtual std::unique_ptr<std::istream> OpenAsset(const std::string& name) = 0;

  // Intents.
  virtual void StartActivity(const IntentSpec& intent) = 0;
  virtual void StartService(const IntentSpec& intent) = 0;
  // The file provider's content address for a file of ours.
  virtual std::string ContentAddressFor(const std::filesystem::path& file, const std::string& authority) = 0;
  virtual bool CanRequestPackageInstalls() = 0;

  // Notifications and the foreground of the hosting service. False or absent: no notification manager.
  virtual bool HasNotificationManager() = 0;
  virtual void CreateNotificationChannel(const std::string& id, const std::string& name, std::int32_t importance) = 0;
  virtual void PostNotification(std::int32_t id, const NotificationSpec& notification) = 0;
  // The service enters the foreground; `serviceType` is passed only where the device takes one.
  virtual void StartForeground(std::int32_t id, const NotificationSpec& notification,
                               std::optional<std::int32_t> serviceType) = 0;
  virtual void StopForeground(bool removeNotification) = 0;
  virtual void StopSelf() = 0;

  // Locks; null when the power or Wi-Fi service is missing.
  virtual std::unique_ptr<HeldLock> AcquireWakeLock(std::int32_t level, const std::string& tag) = 0;
  virtual std::unique_ptr<HeldLock> AcquireWifiLock(std::int32_t mode, const std::string& tag) = 0;

  // The activity side: permissions and the battery-optimisation exemption. None: no power service.
  virtual bool HasPermission(const std::string& permission) = 0;
  virtual void RequestPermissions(const std::vector<std::string>& permissions, std::int32_t requestCode) = 0;
  virtual std::optional<bool> IsIgnoringBatteryOptimizations() = 0;
  // Runs `work` on Android's UI thread (posted).
  virtual void RunOnUiThread(std::function<void()> work) = 0;

  // Sound.
  virtual std::unique_ptr<SoundPool> CreateSoundPool(std::int32_t maxStreams, std::int32_t usage,
                                                     std::int32_t contentType) = 0;
};

}  // namespace quorvel::android
