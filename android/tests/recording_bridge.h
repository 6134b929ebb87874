/*
 * Lets the Android code run on a development machine: a test sets the public fields, runs the code
 * and reads back what it asked for. Most calls with an effect add a line to a single list, and
 * started intents and shown notifications are also kept whole. Locks and sound pools write to that
 * same list, so the order of calls across objects can be checked, but the bridge must outlive
 * them. A mutex guards the recorded lists and the UI queue, as calls may come from worker threads.
 * UI work and sound loads finish only when the test triggers them.
 */
#pragma once
// An AndroidBridge in memory: every call is recorded as one line ("StartService HostingService action=..."), and
// the test decides what Android answers (the API level, the package version, which services exist, whether a
// call fails). Directories are real folders of a temporary directory; assets are real files.
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/android/android_bridge.h"

namespace quorvel::android::testing {

// The lock and the pool hold a reference to the bridge, while the bridge creates both. Their
// methods that call Record are therefore defined after the bridge class.
class RecordingBridge;

// Counts as held from its creation until Release. Destroying it records nothing, so a lock dropped
// without Release shows up as a missing "Release" line.
class RecordedLock final : public HeldLock {
 public:
  RecordedLock(RecordingBridge& bridge, std::string name) : bridge_(bridge), name_(std::move(name)) {}
  void Release() override;
  bool IsHeld() const override { return held_; }

 private:
  RecordingBridge& bridge_;
  std::string name_;
  bool held_ = true;
};

// Loading returns an id at once but never completes by itself, which lets a test choose when and
// in which order loads finish.
class RecordedSoundPool final : public SoundPool {
 public:
  explicit RecordedSoundPool(RecordingBridge& bridge) : bridge_(bridge) {}
  std::int32_t Load(const std::filesystem::path& file, std::int32_t priority) override;
  void Play(std::int32_t sampleId, float, float, std::int32_t, std::int32_t, float) override;
  void SetOnLoadComplete(LoadComplete callback) override { onLoaded_ = std::move(callback); }
  // What the pool's thread would do once a load has finished.
  void CompleteLoad(std::int32_t sampleId, std::int32_t status = 0) {
    // The callback runs on the calling thread before this returns, so a test can check its effects
    // straight away. Without a callback nothing happens.
    if (onLoaded_) onLoaded_(sampleId, status);
  }

 private:
  RecordingBridge& bridge_;
  LoadComplete onLoaded_;
  // Ids count up from 1 in the order of loading, so a test can tell that the second sound loaded
  // is sample 2.
  std::int32_t next_ = 1;
};

class RecordingBridge final : public AndroidBridge {
 public:
  // Creates the root as well if it is missing. Folders that already exist are left as they are.
  explicit RecordingBridge(const std::filesystem::path& root) : root_(root) {
    for (const char* name : {"files", "no-backup", "cache", "external", "lib"}) {
      std::filesystem::create_directories(root_ / name);
    }
  }

  // What Android answers.
  std::int32_t apiLevel = 34;
  std::optional<PackageVersion> packageVersion = PackageVersion{"1.4.2", 17};  // none: the package manager fails
  // Maps an asset's name to the real file that is opened for it. A name not entered here makes
  // OpenAsset throw.
  std::map<std::string, std::filesystem::path> assets;
  bool externalStorage = true;
  bool notificationManager = true;
  // Governs both the wake lock and the battery query: when false, the first yields null and the
  // second no answer, whatever batteryExempt says.
  bool powerService = true;
  bool wifiService = true;
  bool installsAllowed = true;
  bool notificationPermission = false;
  bool batteryExempt = false;
  bool activityStartFails = false;

  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // recording.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(gate_);
    return calls_;
  }
  // The calls that start with `prefix`.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& call : Calls()) {
      // Searching backwards from position 0 can match only at the very start. "Acquire" thus finds
      // both kinds of lock, while "Foreground" would find nothing.
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
  }
  std::vector<IntentSpec> StartedActivities() const {
    std::lock_guard lock(gate_);
    return activities_;
  }
  std::vector<IntentSpec> StartedServices() const {
    std::lock_guard lock(gate_);
    return services_;
  }
  // Holds notifications from PostNotification and from StartForeground together, in the order they
  // came.
  std::vector<NotificationSpec> Notifications() const {
    std::lock_guard lock(gate_);
    return notifications_;
  }
  // Runs what was posted to the UI thread.
  void RunUiThread() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(gate_);
      // The work is taken out under the lock but run without it, because an item may call the
      // bridge again and the mutex cannot be locked twice by one thread. Work posted meanwhile
      // waits for the next call.
      work.swap(uiThread_);
    }
    for (auto& item : work) item();
  }
  // The pool created last, or null before the first. The code that asked for the pool owns it, so
  // the pointer is good only as long as that owner keeps it.
  RecordedSoundPool* Pool() const { return pool_; }

  // Takes the lock itself, so the overrides call it before they lock for their own list, never
  // while holding the lock.
  void Record(std::string call) {
    std::lock_guard lock(gate_);
    calls_.push_back(std::move(call));
  }

  std::int32_t ApiLevel() const override { return apiLevel; }
  std::string PackageName() const override { return "net.quorvel.app"; }
  PackageVersion OwnPackageVersion() override {
    if (!packageVersion) throw std::runtime_error("the package manager is not available");
    return *packageVersion;
  }
  std::filesystem::path FilesDirectory() override { return root_ / "files"; }
  std::filesystem::path NoBackupFilesDirectory() override { return root_ / "no-backup"; }
  std::filesystem::path CacheDirectory() override { return root_ / "cache"; }
  std::optional<std::filesystem::path> ExternalFilesDirectory() override {
    return externalStorage ? std::optional(root_ / "external") : std::nullopt;
  }
  std::filesystem::path NativeLibraryDirectory() override { return root_ / "lib"; }
  std::unique_ptr<std::istream> OpenAsset(const std::string& name) override {
    // Recorded before the lookup, so failed attempts count too.
    Record("OpenAsset " + name);
    const auto found = assets.find(name);
    auto stream = found == assets.end() ? nullptr : std::make_unique<std::ifstream>(found->second, std::ios::binary);
    // An unknown name and a file that cannot be opened end in the same exception.
    if (!stream || !*stream) throw std::runtime_error("no asset named " + name);
    return stream;
  }
  void StartActivity(const IntentSpec& intent) override {
    Record("StartActivity " + intent.action);
    // A failing start leaves its line in the call list, but its intent does not reach
    // StartedActivities().
    if (activityStartFails) throw std::runtime_error("no activity handles " + intent.action);
    std::lock_guard lock(gate_);
    activities_.push_back(intent);
  }
  void StartService(const IntentSpec& intent) override {
    Record("StartService " + intent.component + " " + intent.action);
    std::lock_guard lock(gate_);
    services_.push_back(intent);
  }
  std::string ContentAddressFor(const std::filesystem::path& file, const std::string& authority) override {
    return "content://" + authority + "/" + file.filename().string();
  }
  bool CanRequestPackageInstalls() override { return installsAllowed; }
  bool HasNotificationManager() override { return notificationManager; }
  void CreateNotificationChannel(const std::string& id, const std::string& name, std::int32_t importance) override {
    Record("CreateNotificationChannel " + id + " " + name + " " + std::to_string(importance));
  }
  void PostNotification(std::int32_t id, const NotificationSpec& notification) override {
    Record("PostNotification " + std::to_string(id) + " " + notification.title + " | " + notification.text);
    std::lock_guard lock(gate_);
    notifications_.push_back(notification);
  }
  void StartForeground(std::int32_t id, const NotificationSpec& notification,
                       std::optional<std::int32_t> serviceType) override {
    // An absent type is written as "none", which keeps it distinct from any number passed.
    Record("StartForeground " + std::to_string(id) + " type=" + (serviceType ? std::to_string(*serviceType) : "none"));
    std::lock_guard lock(gate_);
    notifications_.push_back(notification);
  }
  void StopForeground(bool removeNotification) override {
    Record(std::string("StopForeground ") + (removeNotification ? "remove" : "keep"));
  }
  void StopSelf() override { Record("StopSelf"); }
  std::unique_ptr<HeldLock> AcquireWakeLock(std::int32_t level, const std::string& tag) override {
    // A missing service gives null and leaves no line, so the record lists only locks that were
    // really handed out.
    if (!powerService) return nullptr;
    Record("AcquireWakeLock " + std::to_string(level) + " " + tag);
    return std::make_unique<RecordedLock>(*this, "WakeLock");
  }
  std::unique_ptr<HeldLock> AcquireWifiLock(std::int32_t mode, const std::string& tag) override {
    if (!wifiService) return nullptr;
    Record("AcquireWifiLock " + std::to_string(mode) + " " + tag);
    return std::make_unique<RecordedLock>(*this, "WifiLock");
  }
  // The same answer for every permission, whichever is asked about.
  bool HasPermission(const std::string&) override { return notificationPermission; }
  void RequestPermissions(const std::vector<std::string>& permissions, std::int32_t requestCode) override {
    // Only the first permission is written down, so the list must not be empty.
    Record("RequestPermissions " + permissions.front() + " " + std::to_string(requestCode));
  }
  std::optional<bool> IsIgnoringBatteryOptimizations() override {
    return powerService ? std::optional(batteryExempt) : std::nullopt;
  }
  void RunOnUiThread(std::function<void()> work) override {
    // Queued without a line in the call list; RunUiThread carries it out.
    std::lock_guard lock(gate_);
    uiThread_.push_back(std::move(work));
  }
  std::unique_ptr<SoundPool> CreateSoundPool(std::int32_t maxStreams, std::int32_t usage,
                                             std::int32_t contentType) override {
    Record("CreateSoundPool " + std::to_string(maxStreams) + " " + std::to_string(usage) + " " +
           std::to_string(contentType));
    auto pool = std::make_unique<RecordedSoundPool>(*this);
    // The plain pointer is kept before ownership passes to the caller, so the test can still
    // complete loads.
    pool_ = pool.get();
    return pool;
  }

 private:
  std::filesystem::path root_;
  // Mutable so that the const getters can lock it as well.
  mutable std::mutex gate_;
  std::vector<std::string> calls_;
  std::vector<IntentSpec> activities_;
  std::vector<IntentSpec> services_;
  std::vector<NotificationSpec> notifications_;
  std::vector<std::function<void()>> uiThread_;
  RecordedSoundPool* pool_ = nullptr;
};

inline void RecordedLock::Release() {
  held_ = false;
  bridge_.Record("Release " + name_);
}

inline std::int32_t RecordedSoundPool::Load(const std::filesystem::path& file, std::int32_t priority) {
  const std::int32_t id = next_++;
  // The line reads like "Load sound-click.wav 1". The priority is left out of it.
  bridge_.Record("Load " + file.filename().string() + " " + std::to_string(id));
  return id;
}

// Volumes, priority, loop and rate are dropped, so tests can compare plain lines such as "Play 1".
inline void RecordedSoundPool::Play(std::int32_t sampleId, float, float, std::int32_t, std::int32_t, float) {
  bridge_.Record("Play " + std::to_string(sampleId));
}

}  // namespace quorvel::android::testing
